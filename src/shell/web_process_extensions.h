#pragma once
// Code of ours that the web engine loads into its web processes: modules in
// the folder "web-process-extensions" beside the program (the build puts them
// there; they ship with it, as libtarnwick_engine_environment.so does). Today
// one: tarnwick_heap_trim.so, which hands the web process's free heap pages
// back to the system every 10 s.

#include <webkit2/webkit2.h>

#include <string>

namespace shell {

inline constexpr const char* kWebProcessExtensionsFolder = "web-process-extensions";
inline constexpr const char* kHeapTrimExtension = "tarnwick_heap_trim.so";

// The folder beside `program` (the program's own path), when it holds our
// extension; empty otherwise.
std::string web_process_extensions_dir(const std::string& program);

// Points the context's web processes at the folder beside this program. Where
// it is missing the pages run as before, without the extension: a message
// says so once.
void use_web_process_extensions(WebKitWebContext* context);

}  // namespace shell
