// kestctl acts as the user the daemon's state belongs to.
#pragma once

#include <string>

namespace kestctl {

// Run before kestctl opens or creates anything of the store at
// `store_path`. The state belongs to the owner of the store's directory:
// - kestctl already runs as that user: nothing to do;
// - it runs as root: it becomes that user for good (groups, group id, user
//   id), so that a store, key file or SSH directory it creates is the
//   daemon's; a directory owned by root leaves it root;
// - it runs as anyone else: refused, saying whom to run it as.
// A store file, journal or key file there that the user cannot read and
// write (left by a run as root, say) is named with its owner. A directory
// that cannot be looked at (missing, say) is left to the store to report
// when it opens. "" when kestctl may go on, else the one-line message to
// refuse with.
std::string become_store_owner(const std::string& store_path);

}  // namespace kestctl
