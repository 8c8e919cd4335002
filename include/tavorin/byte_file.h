// Byte files: the simplest transport for messages, one message per file in a
// shared directory. These functions know nothing of tags or payloads.
//
// They do not authenticate: whoever can place files in the directory is
// trusted as far as the receivers' checks go. Keep the directory private.
#pragma once

#include <string>
#include <vector>

namespace tavorin {

// WriteBytesToFile creates or truncates `path` and writes `bytes`. A symlink at
// `path` is refused (not followed). Open failures end with
// "WriteBytesToFile: cannot open " + path; write and close failures with
// "WriteBytesToFile: write failed for " + path.
void WriteBytesToFile(const std::string& path, const std::string& bytes);

// ReadBytesFromFile returns the whole file. Open failures end with
// "ReadBytesFromFile: cannot open " + path; a read error part-way with
// "ReadBytesFromFile: read failed for " + path (never partial data).
std::string ReadBytesFromFile(const std::string& path);

// ReceiveFilesFromDir returns the contents of every regular file directly in
// `dir`, in directory order, and then removes exactly those files. Symlinks,
// FIFOs, subdirectories and other entries are neither read nor removed; no
// entry can block the call. Every file is read before any is removed, so a
// failure loses nothing. A missing or unreadable directory, or a failed
// removal, raises std::filesystem::filesystem_error.
std::vector<std::string> ReceiveFilesFromDir(const std::string& dir);

}  // namespace tavorin
