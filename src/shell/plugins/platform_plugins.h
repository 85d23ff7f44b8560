#pragma once
// The shell's plug-ins that reach outside the page: the HTTP bridge, the URL
// opener and global shortcuts. Their script commands are added by each plug-in
// as it is built; until a plug-in takes a command, the shell answers that the
// command is not found.

#include "shell/shell.h"

namespace shell {

class HttpPlugin : public Plugin {
 public:
  std::string name() const override { return "http"; }
};

class OpenerPlugin : public Plugin {
 public:
  std::string name() const override { return "opener"; }
};

class GlobalShortcutPlugin : public Plugin {
 public:
  std::string name() const override { return "global-shortcut"; }
};

}  // namespace shell
