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
// and its executable pool.
inline constexpr std::array kEngineEnvironment{
    EnvironmentSetting{"JSC_useJIT", "0"},
};

// Sets kEngineEnvironment in this process's environment, replacing what was
// there. Call before any other thread starts: the environment is not safe to
// change while another thread may read it.
void set_engine_environment();

}  // namespace shell
