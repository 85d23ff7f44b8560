#pragma once
// Settings the web engine's own processes (the web and network processes)
// take from their environment. The program sets them itself, before anything
// starts those processes, so nothing of the user's environment decides them;
// every other program it starts (the browser a link opens) gets them removed.

#include <array>
#include <string_view>

namespace shell {

struct EnvironmentSetting {
  std::string_view name;
  std::string_view value;
};

// The pages run little script, and only in short ticks: the interpreter
// serves them without the JIT's compiled code, its compilers' working memory
// and its executable pool. "Malloc" makes the engine allocate with the
// system's malloc instead of its own allocator, whose per-size-class pages
// and caches hold about 10 MiB more for the same pages (this also gives up
// the engine's separate caging of script buffers, a hardening against
// hostile script; these processes only ever run our own embedded pages).
inline constexpr std::array kEngineEnvironment{
    EnvironmentSetting{"JSC_useJIT", "0"},
    EnvironmentSetting{"Malloc", "1"},
};

// Sets kEngineEnvironment in this process's environment, replacing what was
// there. Call before any other thread starts: the environment is not safe to
// change while another thread may read it.
void set_engine_environment();

}  // namespace shell
