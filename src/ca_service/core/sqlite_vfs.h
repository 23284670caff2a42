#pragma once

namespace ca_service::core {

// The name of a file layer (registered on first use, thread-safe) that keeps a connection's
// write-ahead log writes in memory until the log is synced, read, resized or closed, and then
// writes them in one write. Only for connections that sync every commit (synchronous=FULL):
// without a sync at each commit, other connections could miss committed frames.
// Throws SqliteError when the layer cannot be registered.
const char* gathering_vfs_name();

}  // namespace ca_service::core
