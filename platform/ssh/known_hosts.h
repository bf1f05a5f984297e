// Editing the pinned host keys (known_hosts) on an operator's request.
#pragma once

#include <string>

namespace kest::ssh {

// Removes the entries of `host` at `port` from the known_hosts file at
// `path`, as OpenSSH and libssh name them: "host" for port 22, "[host]:port"
// otherwise (plain names; a hashed entry cannot be told apart and stays).
// A line naming other hosts too keeps them. The file is rewritten in place
// through a file beside it that gets its owner and mode first, so the
// daemon, which trusts only a known_hosts of its own user, goes on reading
// it. Returns how many entries went (0: none were there, or no file), or
// -1 with `error` set.
int forget_host_key(const std::string& path, const std::string& host, int port, std::string& error);

}  // namespace kest::ssh
