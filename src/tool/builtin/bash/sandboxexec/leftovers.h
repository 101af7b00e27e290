#pragma once

// What a sandboxed command may not leave in the user's tree. A protected
// path that does not exist when the command starts is not mounted over: a
// mount point would itself stay in the tree (git would list it, and a killed
// session would leave it behind). It is watched instead: once every process
// of the sandbox has ended, whatever the command made there is removed. A git
// HEAD stays writable, since making and switching branches rewrites it; it
// is protected by its content: a HEAD that afterwards names neither a ref nor
// an object gets its content back. A watch is recorded on disk before its
// command starts and removed once settled, so that what a killed or crashed
// session could not settle is settled by the next session; the running
// session touches it every second, so the next one leaves alone what the
// user changed after the crash.

#include <string>
#include <string_view>
#include <vector>

namespace quarn::sandboxexec {

// |Path| lies below |Root|, a writable path of the sandbox that the command
// cannot move (it is a mount point inside); every folder between them
// existed as a folder, not a link, when the watch began.
struct WatchedMissingPath {
  std::string Root;
  std::string Path;
};
struct WatchedContent {
  std::string Root;
  std::string Path;
  std::string Content;  // what it held when the watch began
};
struct ProtectedPathWatch {
  std::vector<WatchedMissingPath> Missing;
  std::vector<WatchedContent> Contents;
  bool Empty() const { return Missing.empty() && Contents.empty(); }
};

// The folder of the records under the user's configuration directory.
std::string protectedPathRecordDirectory(std::string_view configDirectory);
// Settles and removes every record in |directory| whose process is gone; the
// lines of what was done. A record of a process that still runs is left to
// it. What changed after the record's last touch (and a margin of a few
// seconds) is taken to be the user's and stays.
std::vector<std::string> SettleRecordsOfEndedSessions(const std::string& directory);

}  // namespace quarn::sandboxexec
