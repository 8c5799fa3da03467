#include "engine/app.h"

#include "acct/channels.h"
#include "acct/remote.h"
#include "base/strings.h"
#include "engine/filename.h"
#include "engine/journal.h"
#include "platform/env.h"
#include "platform/files.h"

namespace nerio::engine {

App::App(std::string dir, std::string xrayPath, bool asService, Env& env)
    : env(env),
      portOff(env.portOffset()),
      asService(asService),
      dir(std::move(dir)),
      xrayPath(std::move(xrayPath)),
      clock(env.clock()) {}

App::~App() {
  {
    base::MutexLock run(runMu);
    {
      base::MutexLock l(mu);
      // The watch loop and the observer end with their stop signal.
      if (watchStop) watchStop->close();
    }
    stopXray();
  }
  std::unique_lock<std::mutex> l(tasksMu_);
  tasksDone_.wait(l, [&] { return tasks_ == 0; });
}

bool App::beginActionLocked(Action a, std::string text) {
  if (action != Action::None) return false;
  action = a;
  busy = std::move(text);
  tryingServers = false;
  return true;
}

void App::endActionLocked() {
  action = Action::None;
  busy.clear();
  tryingServers = false;
}

void App::spawn(const std::string& name, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> l(tasksMu_);
    ++tasks_;
  }
  guard(name, [this, task = std::move(task)] {
    struct Done {
      App* app;
      ~Done() {
        std::lock_guard<std::mutex> l(app->tasksMu_);
        --app->tasks_;
        app->tasksDone_.notify_all();
      }
    } done{this};
    task();
  });
}

void App::load() {
  auto r = platform::readFile(filename::statePath(dir));
  base::MutexLock l(mu);
  state = r.err ? State{} : stateFromJson(r.val);
  state.Nodes = chans::DropRetired(std::move(state.Nodes));
  state.Sub = chans::DropRetired(std::move(state.Sub));
  if (!state.Key.empty() && state.Nodes.empty()) recompose();
  if (state.Selected < 0 || state.Selected >= static_cast<int64_t>(state.Nodes.size())) state.Selected = 0;
  platform::releaseFreeMemory();
}

void App::save() {
  std::string text = base::dumpJson(stateToJson(state), 2);
  std::string path = filename::statePath(dir);
  std::string tmp = path + ".tmp";
  // Flushed before the rename: after a power loss the file is either the
  // old record or the new one, never a torn mix.
  if (!platform::writeFile(tmp, text, /*durable=*/true) && !platform::renameReplace(tmp, path))
    platform::syncDir(dir);
  text = std::string();
  // The document of a long list is several times the list's own size.
  platform::releaseFreeMemory();
}

const acct::Remote& App::remoteLocked() {
  if (!parsedRemote || parsedRemoteText != state.Settings) {
    parsedRemote = std::make_shared<const acct::Remote>(acct::ParseRemote(state.Settings));
    parsedRemoteText = state.Settings;
  }
  return *parsedRemote;
}

void App::recompose() {
  std::optional<acct::Channels> ch;
  if (!state.Templates.empty()) {
    acct::Channels c;
    c.Version = state.ListVer;
    c.Templates = state.Templates;
    c.Reserve = state.Reserve;
    ch = std::move(c);
  }
  std::string selHost;
  if (state.Selected >= 0 && state.Selected < static_cast<int64_t>(state.Nodes.size()))
    selHost = state.Nodes[static_cast<size_t>(state.Selected)].Host;
  state.Nodes = acct::Compose(state.Sub, ch, state.Key);
  state.Selected = 0;
  if (selHost.empty()) return;
  for (size_t i = 0; i < state.Nodes.size(); ++i) {
    if (state.Nodes[i].Host == selHost) {
      state.Selected = static_cast<int64_t>(i);
      break;
    }
  }
}

}  // namespace nerio::engine
