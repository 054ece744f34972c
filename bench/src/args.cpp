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
  static const std::string text = std::to_string(std::uint64_t{100});
  return text;
}

// A whole unsigned decimal number in 0..2^64-1: digits only, no sign, blank or base prefix.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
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
    if (option->get_positional()) return option->get_required() ? " REQUIRED" : "";
    return CLI::Formatter::make_option_opts(option);
  }
  // Without descriptions the parser pads every line to the description column; drop the blanks.
  std::string make_option(const CLI::Option* option, bool is_positional) const override {
    std::string line = CLI::Formatter::make_option(option, is_positional);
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
  if (option->count() == 0 && option->get_default_str().empty()) return std::nullopt;
  return option->as<std::string>();
}

CommandLineExit usage_error(const CLI::App& table, const CLI::Error& error) {
  std::ostringstream out, err;
  table.exit(error, out, err);
  return CommandLineExit{2, out.str(), err.str()};
}

}  // namespace

std::unique_ptr<CLI::App> build_argument_table(std::string program_name) {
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
        if (parse_decimal_u64(text)) return {};
        return "invalid value '" + text + "': expected an unsigned decimal number of at most " +
               std::to_string(std::numeric_limits<std::uint64_t>::max());
      },
      "", "POLL_US");
  const CLI::Validator text(
      [](std::string& value) -> std::string {
        if (package::validate_utf8(value)) return {};
        return "invalid value: not valid UTF-8 text";
      },
      "", "TEXT");

  // The positionals are known to the parser by their value names, so its messages use them.
  table->add_option("PACKAGE")->type_name("PACKAGE")->required();
  table->add_option("CONFIGURATION")->type_name("CONFIGURATION")->required();
  table->add_option("--data")->type_name("DATA")->required();
  table->add_option("--sdk")->type_name("SDK")->required();
  table->add_option("--device")->type_name("DEVICE")->default_str(std::string(kDefaultDevice))->check(text);
  table->add_option("--poll-us")->type_name("POLL_US")->default_str(default_poll_us())->check(decimal_u64);
  table->add_option("--device-lock")->type_name("DEVICE_LOCK")->required();
  return table;
}

std::expected<Args, CommandLineExit> extract_args(const CLI::App& table) {
  std::string missing;
  const auto take = [&](std::string_view id, std::string_view name) -> std::optional<std::string> {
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
      missing = "poll_us";
    }
  }
  if (auto v = take("device_lock", "--device-lock")) args.device_lock = std::move(*v);
  if (missing.empty()) return args;

  const auto* formatter = dynamic_cast<const UsageFormatter*>(table.get_formatter().get());
  const auto fresh = build_argument_table(formatter ? formatter->program_name() : table.get_name());
  return std::unexpected(usage_error(
      *fresh, CLI::RequiredError("the following required argument was not provided: " + missing,
                                 CLI::ExitCodes::RequiredError)));
}

std::expected<Args, CommandLineExit> parse_args(std::span<const char* const> argv) {
  const std::string program_name =
      argv.empty() ? std::string("zel-tests") : std::filesystem::path(argv[0]).filename().string();
  const auto table = build_argument_table(program_name);
  try {
    table->parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(CommandLineExit{0, table->help(), ""});
  } catch (const CLI::ParseError& error) {
    return std::unexpected(usage_error(*table, error));
  }
  return extract_args(*table);
}

}  // namespace zel::bench
