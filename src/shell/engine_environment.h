#pragma once
// Settings that the web engine's own processes (the web and network
// processes), its UI side and GTK take from their environment. The program
// sets them itself, before GTK opens the display and before anything starts
// those processes, so nothing of the user's environment decides them; every
// other program it starts (the browser a link opens) gets them removed.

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
//
// The views never draw with the GPU (their hardware-acceleration policy is
// "never"), so nothing in this process needs GL, yet three probes would load
// Mesa's software renderer, its LLVM and its threads here anyway (about
// 16 MiB of the program's PSS, 57 MiB of this process's RSS): GTK picks its
// visuals through GLX when the display opens ("GDK_GL"), and WebKit's UI
// side opens an EGL display to ask whether the GPU renderer could be used
// (and whose GPU it is) and to find the render device it would hand the
// web process. An empty device path counts as unset, so the device setting
// is a path that can never name a file (nothing lives under /dev/null); the
// web process, which needs the render device only for composited or WebGL
// drawing, keeps its own EGL display.
//
// The script engine also collects garbage on a timer while the page is idle,
// allowed up to 5 % of a core. After a map shown early (about 2 s after the
// dashboard, while the first pages are still settling) that timer re-arms
// itself after every collection and collects the whole heap about once a
// second for as long as the program runs, waking all of its marking threads
// each time, though nothing on the pages changes. Capping the timer's share
// at 0.01 % (a collection of a few milliseconds at most every minute or so)
// ends that; collections that allocation asks for are not the timer's and
// are unchanged, so the heap stays bounded as before.
inline constexpr std::array kEngineEnvironment{
    EnvironmentSetting{"JSC_useJIT", "0"},
    EnvironmentSetting{"Malloc", "1"},
    EnvironmentSetting{"GDK_GL", "disable"},
    EnvironmentSetting{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    EnvironmentSetting{"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null/no-render-device"},
    EnvironmentSetting{"JSC_collectionTimerMaxPercentCPU", "0.0001"},
};

// Sets kEngineEnvironment in this process's environment, replacing what was
// there. Call before any other thread starts: the environment is not safe to
// change while another thread may read it.
void set_engine_environment();

}  // namespace shell
