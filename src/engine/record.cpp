/*
 * Turns the saved state file into a usable State and back, and derives the server list and
 * selection from it. Loading filters the stored lists before deciding whether to rebuild, then
 * bounds the selection. Saving serializes the whole State, while the tuning is cached against its
 * source text.
 */
#include "engine/record.h"

#include "acct/channels.h"
#include "acct/remote.h"
#include "engine/filename.h"
#include "platform/env.h"
#include "platform/files.h"

namespace nerio::engine {

void Record::save() const {
  std::string text = base::dumpJson(stateToJson(state_), 2);
  std::string path = filename::statePath(dir_);
  std::string tmp = path + ".tmp";
  // Flushed before the rename: after a power loss the file is either the
  // old record or the new one, never a torn mix.
  if (!platform::writeFile(tmp, text, /*durable=*/true) && !platform::renameReplace(tmp, path))
    platform::syncDir(dir_);
  // Frees the text's buffer first, so the release below can include it.
  text = std::string();
  // The document of a long list is several times the list's own size.
  platform::releaseFreeMemory();
}

const acct::Remote& Record::remote() {
  // The null test matters on first use: empty Settings already equal the initial empty cached
  // text. A reparse may invalidate references returned earlier.
  if (!parsedRemote_ || parsedRemoteText_ != state_.Settings) {
    parsedRemote_ = std::make_shared<const acct::Remote>(acct::ParseRemote(state_.Settings));
    parsedRemoteText_ = state_.Settings;
  }
  return *parsedRemote_;
}

const chans::Node* Record::selected() const {
  const int64_t i = state_.Selected;
  if (i < 0 || i >= static_cast<int64_t>(state_.Nodes.size())) return nullptr;
  return &state_.Nodes[static_cast<size_t>(i)];
}

State loadState(const std::string& dir) {
  auto r = platform::readFile(filename::statePath(dir));
  State s = r.err ? State{} : stateFromJson(r.val);
  s.Nodes = chans::DropRetired(std::move(s.Nodes));
  s.Sub = chans::DropRetired(std::move(s.Sub));
  if (!s.Key.empty() && s.Nodes.empty()) recompose(s);
  // With three servers, 5 becomes 0; an empty list also gets 0, for which selected() returns null.
  if (s.Selected < 0 || s.Selected >= static_cast<int64_t>(s.Nodes.size())) s.Selected = 0;
  return s;
}

void recompose(State& s) {
  std::optional<acct::Channels> ch;
  if (!s.Templates.empty()) {
    acct::Channels c;
    c.Version = s.ListVer;
    c.Templates = s.Templates;
    c.Reserve = s.Reserve;
    ch = std::move(c);
  }
  // Copied before Nodes is replaced, since indexes may shift; if hosts repeat, the first match
  // wins.
  std::string selHost;
  if (s.Selected >= 0 && s.Selected < static_cast<int64_t>(s.Nodes.size()))
    selHost = s.Nodes[static_cast<size_t>(s.Selected)].Host;
  s.Nodes = acct::Compose(s.Sub, ch, s.Key);
  s.Selected = 0;
  if (selHost.empty()) return;
  for (size_t i = 0; i < s.Nodes.size(); ++i) {
    if (s.Nodes[i].Host == selHost) {
      s.Selected = static_cast<int64_t>(i);
      break;
    }
  }
}

}  // namespace nerio::engine
