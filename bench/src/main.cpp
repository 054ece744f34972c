// zel_host_exchange_bench: runs a compiled application on the accelerator and times the host
// exchange of every inference against a saved reference run.

#include <cstdio>
#include <new>

#include "zel/bench/args.hpp"
#include "zel/bench/benchmark.hpp"
#include "zel/log/log.hpp"
#include "zel/runtime/tracing.hpp"

int main(int argc, char** argv) {
  zel::runtime::init_tracing();

  const auto args = zel::bench::parse_args({argv, static_cast<std::size_t>(argc)});
  if (!args) {
    zel::log::flush();  // log lines first: the usage text or error follows them
    std::fputs(args.error().out.c_str(), stdout);
    std::fputs(args.error().err.c_str(), stderr);
    return args.error().status;
  }

  try {
    const auto result = zel::bench::run_benchmark(*args, {argv, static_cast<std::size_t>(argc)});
    if (!result) {
      zel::log::flush();  // the events that led to the error come before its report
      std::fputs(result.error().report().c_str(), stderr);
      return 1;
    }
  } catch (const std::bad_alloc&) {
    // The last resort: an allocation the system refused anywhere in the run. Unwinding has
    // released what the run held, in reverse order of acquisition (session, device, lock, data),
    // before this report.
    zel::log::flush();
    std::fputs("Error: out of memory\n", stderr);
    return 1;
  }
  return 0;
}
