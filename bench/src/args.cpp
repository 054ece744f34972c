/*
 * Turns a command line into Args, or into the exit code and the stdout and stderr text the program
 * should end with. parse_args names the program after argv[0]'s file name, builds the option table
 * with build_argument_table, and lets the parser check each value against its validator.
 * extract_args then reads the required values in a fixed order. It reads the opt-in ones only when
 * every required one is there. Help exits with 0; any parse or missing-argument error goes through
 * usage_error and exits with 2.
 */
#include "zel/bench/args.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <filesystem>
#include <limits>
#include <sstream>

#include "zel/package/utf8.hpp"

namespace zel::bench {
namespace {

constexpr std::string_view kDefaultDevice = "/dev/zel0";

// The poll-us default, produced once from the number and reused by every table.
const std::string& default_poll_us() {
  // A function-local static, so the returned reference stays valid for every caller and the text
  // is made only once.
  static const std::string text = std::to_string(std::uint64_t{100});
  return text;
}

// A whole unsigned decimal number in 0..2^64-1: digits only, no sign, blank or base prefix.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars refuses a sign on an unsigned type and reports overflow. Checking `stop` also
  // refuses trailing text: "18446744073709551616" is out of range, "0x10" stops at 'x', "12 "
  // stops at the blank, and each gives nullopt.
  const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Usage and help name the program as it was started, spell the required options out in the
// usage line, and show the positionals by their value names only.
class UsageFormatter final : public CLI::Formatter {
 public:
  explicit UsageFormatter(std::string program_name) : program_name_(std::move(program_name)) {}

  const std::string& program_name() const { return program_name_; }

  // With the options added below, this gives "Usage: <program> --data DATA --sdk SDK --device-lock
  // DEVICE_LOCK [OPTIONS] PACKAGE CONFIGURATION". Required options come in the order they were
  // added, then the positionals. The parser's own name argument is ignored in favour of
  // program_name_.
  std::string make_usage(const CLI::App* app, std::string) const override {
    std::string usage = "Usage: " + program_name_;
    for (const CLI::Option* option : app->get_options()) {
      if (option->nonpositional() && option->get_required()) {
        usage += " " + option->get_name() + " " + option->get_type_name();
      }
    }
    usage += " [OPTIONS]";
    for (const CLI::Option* option : app->get_options()) {
      if (option->get_positional()) usage += " " + option->get_type_name();
    }
    return usage + "\n";
  }
  std::string make_option_opts(const CLI::Option* option) const override {
    // A positional gets no markers from the base class, only " REQUIRED" when it is required.
    if (option->get_positional()) return option->get_required() ? " REQUIRED" : "";
    return CLI::Formatter::make_option_opts(option);
  }
  // Without descriptions the parser pads every line to the description column; drop the blanks.
  std::string make_option(const CLI::Option* option, bool is_positional) const override {
    std::string line = CLI::Formatter::make_option(option, is_positional);
    // The line feed is set aside so the trailing blanks before it can be trimmed, and then put
    // back.
    const bool newline = line.ends_with('\n');
    if (newline) line.pop_back();
    while (line.ends_with(' ')) line.pop_back();
    return newline ? line + '\n' : line;
  }

 private:
  std::string program_name_;
};

// Takes the value of an option out of the parsed table: what was given, else the default.
std::optional<std::string> value_of(const CLI::App& table, std::string_view name) {
  const CLI::Option* option = table.get_option_no_throw(std::string(name));
  if (option == nullptr) return std::nullopt;
  // An option that was not given still has a value when it carries a default, such as --device or
  // --poll-us. as<std::string>() then returns that default.
  if (option->count() == 0 && option->get_default_str().empty()) return std::nullopt;
  return option->as<std::string>();
}

// A number the parser has checked against its range.
template <typename T>
std::optional<T> given_number(const CLI::App& table, std::string_view name) {
  const CLI::Option* option = table.get_option_no_throw(std::string(name));
  // Only an option that was actually given counts; defaults are ignored. The static_cast narrows
  // without a check, so each option's validator must keep its values within T, for example 1 to 99
  // for --realtime as int.
  if (option == nullptr || option->count() == 0) return std::nullopt;
  const auto value = parse_decimal_u64(option->as<std::string>());
  if (!value) return std::nullopt;
  return static_cast<T>(*value);
}

bool given_flag(const CLI::App& table, std::string_view name) {
  const CLI::Option* option = table.get_option_no_throw(std::string(name));
  return option != nullptr && option->count() > 0;
}

void take_opt_in_options(const CLI::App& table, Args& args) {
  // An absent --warmup means 0 and an absent --trace-limit means kDefaultTraceLimit. An absent
  // --inferences stays empty, and the run call's invocation count is used instead.
  args.warmup = given_number<std::uint64_t>(table, "--warmup").value_or(0);
  args.inferences = given_number<std::uint32_t>(table, "--inferences");
  args.stats = given_flag(table, "--stats");
  args.phases = given_flag(table, "--phases");
  if (const CLI::Option* json = table.get_option_no_throw("--json"); json != nullptr && json->count() > 0) {
    args.json = json->as<std::string>();
  }
  if (const CLI::Option* trace = table.get_option_no_throw("--trace"); trace != nullptr && trace->count() > 0) {
    args.trace = trace->as<std::string>();
  }
  args.trace_limit = given_number<std::uint32_t>(table, "--trace-limit").value_or(kDefaultTraceLimit);
  args.conditions.cpu = given_number<std::uint32_t>(table, "--cpu");
  args.conditions.mlock = given_flag(table, "--mlock");
  args.conditions.realtime_priority = given_number<int>(table, "--realtime");
  args.conditions.timer_slack_ns = given_number<std::uint64_t>(table, "--timer-slack-ns");
}

CommandLineExit usage_error(const CLI::App& table, const CLI::Error& error) {
  std::ostringstream out, err;
  // CLI11 writes help-like text to `out` and error text to `err`. The code exit() returns is
  // dropped: every usage error here exits with 2.
  table.exit(error, out, err);
  return CommandLineExit{2, out.str(), err.str()};
}

}  // namespace

std::unique_ptr<CLI::App> build_argument_table(std::string program_name) {
  // The application's name is "zel-tests". extract_args uses that name as a fallback when the
  // formatter is not a UsageFormatter.
  auto table = std::make_unique<CLI::App>("", "zel-tests");
  auto formatter = std::make_shared<UsageFormatter>(std::move(program_name));
  table->formatter(formatter);
  // The parser's message, then the usage line and where to find help.
  table->failure_message([formatter](const CLI::App* app, const CLI::Error& error) {
    return "error: " + std::string(error.what()) + "\n\n" +
           formatter->make_usage(app, app->get_name()) + "\nFor more information, try '--help'.\n";
  });

  const CLI::Validator decimal_u64(
      [](std::string& text) -> std::string {
        // An empty string tells CLI11 the value is accepted. Any other string is the error
        // message, which here names the upper limit 18446744073709551615.
        if (parse_decimal_u64(text)) return {};
        return "invalid value '" + text + "': expected an unsigned decimal number of at most " +
               std::to_string(std::numeric_limits<std::uint64_t>::max());
      },
      "", "POLL_US");
  const CLI::Validator text(
      [](std::string& value) -> std::string {
        // --device is the only option that uses this check, so a device path must be valid UTF-8.
        if (package::validate_utf8(value)) return {};
        return "invalid value: not valid UTF-8 text";
      },
      "", "TEXT");

  // The positionals are known to the parser by their value names, so its messages use them.
  table->add_option("PACKAGE")->type_name("PACKAGE")->required();
  // Names without leading dashes make CLI11 treat these as positionals, taken in the order they
  // are added.
  table->add_option("CONFIGURATION")->type_name("CONFIGURATION")->required();
  table->add_option("--data")->type_name("DATA")->required();
  table->add_option("--sdk")->type_name("SDK")->required();
  table->add_option("--device")->type_name("DEVICE")->default_str(std::string(kDefaultDevice))->check(text);
  table->add_option("--poll-us")->type_name("POLL_US")->default_str(default_poll_us())->check(decimal_u64);
  table->add_option("--device-lock")->type_name("DEVICE_LOCK")->required();

  // The bounds are inclusive. For example, --realtime 0 fails with "invalid value '0': expected a
  // decimal number from 1 to 99".
  const auto decimal_in = [](std::uint64_t low, std::uint64_t high, std::string name) {
    return CLI::Validator(
        [low, high](std::string& text) -> std::string {
          const auto value = parse_decimal_u64(text);
          if (value && *value >= low && *value <= high) return {};
          return "invalid value '" + text + "': expected a decimal number from " + std::to_string(low) + " to " +
                 std::to_string(high);
        },
        "", std::move(name));
  };
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  table->add_option("--warmup", "untimed inferences before the timed ones, each still checked (default 0)")
      ->type_name("N")
      ->check(decimal_in(0, kU64Max, "N"));
  table->add_option("--inferences", "timed inferences, instead of the run call's invocation count")
      ->type_name("N")
      ->check(decimal_in(1, std::numeric_limits<std::uint32_t>::max(), "N"));
  // Flags are counted, not checked for a value: a second one is refused here, as for options.
  const auto once = [](std::string name) {
    // The callback receives how many times the flag appeared. A second occurrence throws
    // ArgumentMismatch during parsing, which parse_args reports as a usage error with exit code 2.
    return [name](std::int64_t count) {
      if (count > 1) throw CLI::ArgumentMismatch::AtMost(name, 1, static_cast<std::size_t>(count));
    };
  };
  table->add_flag_function("--stats", once("--stats"))->disable_flag_override()->description(
      "add the line latencyStatsUs (nearest-rank percentiles, mean, stddev) to the report");
  table->add_flag_function("--phases", once("--phases"))->disable_flag_override()->description(
      "record where each inference's time goes and add the line phaseUs (mean microseconds of input copy, "
      "command, device wait, host signal and output copy) to the report");
  table->add_option("--json", "write the run's result, passed or failed, as JSON to FILE (atomically)")
      ->type_name("FILE");
  table->add_option("--trace",
                    "write the inferences' phases as a trace (trace event JSON, for a trace viewer) to FILE "
                    "(atomically), passed or failed")
      ->type_name("FILE");
  table->add_option("--trace-limit")
      ->description("at most the first N timed and the first N warm-up inferences in the trace (default " +
                    std::to_string(kDefaultTraceLimit) + ")")
      ->type_name("N")
      ->check(decimal_in(1, std::numeric_limits<std::uint32_t>::max(), "N"))
      ->needs("--trace");
  table->add_option("--cpu", "pin the benchmark's thread to CPU N")->type_name("N")->check(
      decimal_in(0, std::numeric_limits<std::uint32_t>::max(), "N"));
  table->add_flag_function("--mlock", once("--mlock"))->disable_flag_override()->description("lock the process's current and future memory (mlockall)");
  table->add_option("--realtime", "run the thread as SCHED_FIFO at PRIORITY (1 to 99)")
      ->type_name("PRIORITY")
      ->check(decimal_in(1, 99, "PRIORITY"));
  table->add_option("--timer-slack-ns", "set the thread's timer slack to N nanoseconds (kernel default 50000)")
      ->type_name("N")
      ->check(decimal_in(1, std::numeric_limits<std::int32_t>::max(), "N"));
  // Like the specified options, each opt-in one may be given once.
  for (const char* name : {"--warmup", "--inferences", "--stats", "--phases", "--json", "--trace", "--trace-limit",
                           "--cpu", "--mlock", "--realtime", "--timer-slack-ns"}) {
    // Throw makes a repeated option an error instead of letting the last value win.
    table->get_option(name)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  return table;
}

std::expected<Args, CommandLineExit> extract_args(const CLI::App& table) {
  std::string missing;
  const auto take = [&](std::string_view id, std::string_view name) -> std::optional<std::string> {
    // Once one value is missing, later calls stop looking. `missing` therefore names the first
    // absent argument in the order below.
    if (!missing.empty()) return std::nullopt;
    auto value = value_of(table, name);
    if (!value) missing = id;
    return value;
  };
  Args args;
  if (auto v = take("package", "PACKAGE")) args.package = std::move(*v);
  if (auto v = take("configuration", "CONFIGURATION")) args.configuration = std::move(*v);
  if (auto v = take("data", "--data")) args.data = std::move(*v);
  if (auto v = take("sdk", "--sdk")) args.sdk = std::move(*v);
  if (auto v = take("device", "--device")) args.device = std::move(*v);
  if (auto v = take("poll_us", "--poll-us")) {
    // The parser has checked the value already; should one slip through unconverted, there is
    // no number to take out, and the argument counts as absent.
    if (auto number = parse_decimal_u64(*v)) {
      args.poll_us = *number;
    } else {
      // This sets `missing` directly, because take() only flags a value that is absent, not one
      // that fails to convert.
      missing = "poll_us";
    }
  }
  if (auto v = take("device_lock", "--device-lock")) args.device_lock = std::move(*v);
  // The opt-in options are read only when every required argument was found.
  if (missing.empty()) {
    take_opt_in_options(table, args);
    return args;
  }

  const auto* formatter = dynamic_cast<const UsageFormatter*>(table.get_formatter().get());
  // The error is formatted against a freshly built table. It reuses the parsed table's program
  // name when its formatter is a UsageFormatter; otherwise it falls back to the table's own name.
  const auto fresh = build_argument_table(formatter ? formatter->program_name() : table.get_name());
  return std::unexpected(usage_error(
      *fresh, CLI::RequiredError("the following required argument was not provided: " + missing,
                                 CLI::ExitCodes::RequiredError)));
}

std::expected<Args, CommandLineExit> parse_args(std::span<const char* const> argv) {
  // An empty argv falls back to "zel-tests". Otherwise only the file name is kept, so
  // "/usr/bin/bench" becomes "bench".
  const std::string program_name =
      argv.empty() ? std::string("zel-tests") : std::filesystem::path(argv[0]).filename().string();
  const auto table = build_argument_table(program_name);
  try {
    table->parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    // In CLI11, CallForHelp is itself a ParseError, so it must be caught first. Swapping the two
    // catches would make --help exit with 2. Help goes to stdout and nothing goes to stderr.
    return std::unexpected(CommandLineExit{0, table->help(), ""});
  } catch (const CLI::ParseError& error) {
    return std::unexpected(usage_error(*table, error));
  }
  return extract_args(*table);
}

}  // namespace zel::bench
