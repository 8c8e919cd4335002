// Byte files: the simplest transport for messages, one message per file in a
// shared directory. These functions know nothing of tags or payloads.
//
// Writers publish a file whole under its name, and receivers claim a file
// before reading it, so several writers and receivers may share a directory:
// every message is read by exactly one receiver, whole, or stays in place.
//
// They do not authenticate: whoever can place files in the directory is
// trusted as far as the receivers' checks go. Keep the directory private.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavorin {

// kMaxMessageFileBytes is the largest file either reader accepts: the largest
// message a receiver accepts (a protobuf frame at its limit plus the wire tag).
inline constexpr std::uint64_t kMaxMessageFileBytes = 536870912 + 6;

// kTemporaryFilePrefix starts the name under which WriteBytesToFile writes a
// file before publishing it; ReceiveFilesFromDir skips such names.
inline constexpr char kTemporaryFilePrefix[] = ".tavorin-tmp-";

// WriteBytesToFile publishes `bytes` as the file `path`, replacing an existing
// file: it writes a temporary file in the same directory and renames it over
// `path`, so a reader sees the old file, or the new one whole, never a part.
// A symlink at `path` is refused (neither followed nor replaced), and the
// directory must be writable. Failing to create the temporary file, or to
// rename it into place, ends with "WriteBytesToFile: cannot open " + path; a
// write or close failure with "WriteBytesToFile: write failed for " + path.
// No temporary file is left behind by a failure.
void WriteBytesToFile(const std::string& path, const std::string& bytes);

// ReadBytesFromFile returns the whole file. It opens only a regular file and
// never blocks: a symlink (not followed) or an entry that cannot be opened
// ends with "ReadBytesFromFile: cannot open " + path; a directory, FIFO,
// device or socket, or a read error part-way, with
// "ReadBytesFromFile: read failed for " + path (never partial data); a file
// larger than kMaxMessageFileBytes with
// "ReadBytesFromFile: too large for a message: " + path.
std::string ReadBytesFromFile(const std::string& path);

// ReceiveFilesFromDir takes every message file directly in `dir` and returns
// their contents in directory order. Each regular file is claimed (moved into
// a private directory inside `dir`) before it is read and removed only when
// its contents are returned. Skipped and left in place: entries other than
// regular files, temporary names of WriteBytesToFile, and files that cannot
// be claimed (immutable, or owned by another user in a sticky directory).
// Files that vanish first (taken by another receiver) are skipped.
//
// A claimed file that cannot be opened, is larger than kMaxMessageFileBytes or
// fails to read ends the call with ReadBytesFromFile's message naming its
// path in `dir`, after every claimed file has been put back. A missing or
// unreadable directory, or one where nothing can be claimed because no
// directory can be made in it, raises std::filesystem::filesystem_error;
// nothing is lost by any failure.
std::vector<std::string> ReceiveFilesFromDir(const std::string& dir);

}  // namespace tavorin
