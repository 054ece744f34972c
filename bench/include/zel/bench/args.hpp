#pragma once

// The benchmark's command line: the argument table, and the arguments a run is given.

#include <CLI/App.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "zel/bench/run_conditions.hpp"

namespace zel::bench {

// How many inferences of each kind, timed and warm-up, a trace holds unless --trace-limit says.
inline constexpr std::uint32_t kDefaultTraceLimit = 10'000;

// The parsed command line. Paths hold the bytes given, without any text conversion.
struct Args {
  std::filesystem::path package;        // the application package file
  std::filesystem::path configuration;  // the device configuration image
  std::filesystem::path data;           // holds "input.bin", "weights.bin" and "output.bin"
  std::filesystem::path sdk;            // the tool kit's root; the tile bootloader lives under it
  std::string device;                   // the accelerator's device file, as text
  std::filesystem::path device_lock;    // taken exclusively for the whole use of the device
  std::uint64_t poll_us = 0;            // polling interval of the host exchange, microseconds

  // Opt-in additions; without them the run and its report are exactly the specified ones.
  std::uint64_t warmup = 0;                      // untimed, checked inferences before the timed ones
  std::optional<std::uint32_t> inferences{};     // timed inferences, instead of the run call's count
  bool stats = false;                            // the latencyStatsUs line before the verdict
  bool phases = false;                           // record each call's phases; the phaseUs line
  std::optional<std::filesystem::path> json{};   // where to write the run's JSON result
  std::optional<std::filesystem::path> trace{};  // where to write the trace of the inferences
  std::uint32_t trace_limit = kDefaultTraceLimit;  // at most this many of each kind in the trace
  RunConditionOptions conditions{};              // --cpu, --mlock, --realtime, --timer-slack-ns
  bool operator==(const Args&) const = default;
};

// How the process ends when its command line asks for no run: help on standard output with
// status 0, or a usage error (the parser's message and usage) on standard error with status 2.
struct CommandLineExit {
  int status = 0;
  std::string out;
  std::string err;
};

// The argument table of the command "zel-tests": the positionals PACKAGE and CONFIGURATION,
// then --data, --sdk, --device (default "/dev/zel0"), --poll-us (default "100") and
// --device-lock; long forms only, one value each, no descriptions. Then the opt-in options, each
// with its description: --warmup N, --inferences N (1 to 4294967295), --stats, --phases, --json FILE,
// --trace FILE, --trace-limit N (1 to 4294967295; only with --trace), --cpu N, --mlock,
// --realtime PRIORITY (1 to 99) and --timer-slack-ns N (1 to 2147483647); numbers are decimal
// digits only, and no option may be given twice. Usage and help name the
// program `program_name`. Values are not bound to variables: `extract_args` takes them out.
std::unique_ptr<CLI::App> build_argument_table(std::string program_name);

// Takes the values out of a table that has parsed a command line, in table order. An absent
// value stops extraction with "the following required argument was not provided: <id>",
// formatted as a usage error against a freshly built table. `parse_args` never gets there, since
// the parser enforces the required arguments and supplies the defaults; it is the guard.
std::expected<Args, CommandLineExit> extract_args(const CLI::App& table);

// Parses the process's arguments, `argv[0]` being the program name shown in usage text.
// Reads no file.
std::expected<Args, CommandLineExit> parse_args(std::span<const char* const> argv);

}  // namespace zel::bench
