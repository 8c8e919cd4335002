// Byte files: the simplest transport for messages, one message per file in a
// shared directory. These functions know nothing of tags or payloads.
//
// A writer writes a new file in the directory (unnamed where the file system
// allows it, else named .tavorin-tmp-*), syncs it, renames it over the
// message's name and syncs the directory. A receive holds an exclusive flock
// on the directory for its whole call, waiting while another receive holds
// it; under the lock it renames each message to a fresh .tavorin-taken-* name,
// reads it from there, removes it, and syncs the directory once before it
// returns the contents. A writer that publishes under a name meanwhile makes a
// new file, which a later call takes. So each message is returned once and
// whole, or is still in the directory, however many writers and receivers
// share it.
//
// What can stay in the directory:
// - .tavorin-tmp-*: a killed writer's file; the next receive removes it.
// - .tavorin-taken-*: a file a receive took and did not remove, because it
//   was killed, ended through Fail, or the removal failed. It was never
//   returned. The next receive that holds the lock and runs as the file's
//   owner, or as the directory's, returns it first; other users' receives
//   never read it.
// - .tavorin-unlocked-*: the same, left by a receive that could not lock the
//   directory (flock failed, as on NFS or with ENOLCK) and so took files
//   under this form. No receive takes it; renamed back to an ordinary name by
//   hand, it is delivered once.
// - .tavorin-rejected-*: a file too large or unreadable, set aside; no
//   receive takes it.
// A killed receive, or one cut by a power loss, loses only the files it had
// removed, which that process had read. What a receive returned stays
// removed after a power loss, unless its directory sync failed.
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

// kTemporaryFilePrefix starts the name under which WriteBytesToFile holds a
// file before publishing it; ReceiveFilesFromDir never takes such a file, and
// removes it only once its writer is dead.
inline constexpr char kTemporaryFilePrefix[] = ".tavorin-tmp-";

// kRejectedFilePrefix starts the fresh name under which ReceiveFilesFromDir
// sets aside a file it cannot take as a message; such files are never taken
// or removed.
inline constexpr char kRejectedFilePrefix[] = ".tavorin-rejected-";

// WriteBytesToFile publishes `bytes` as the file `path`, replacing an existing
// file: it writes the bytes to a new file in the same directory (unnamed where
// the file system allows it, else under a temporary name), syncs them, renames
// the file over `path` and syncs the directory, so a reader sees the old file,
// or the new one whole, never a part. A symlink at `path` is refused (neither
// followed nor replaced), and the directory must be writable. Failing to
// create the new file, or to rename it into place, ends with
// "WriteBytesToFile: cannot open " + path; a write, sync or close failure with
// "WriteBytesToFile: write failed for " + path. A failure before the rename
// leaves `path` as it was; after a failure past it (the directory sync, or the
// close), `path` may hold the new file, whole and its data synced but not yet
// durable: a power loss may bring the old file back. No temporary file is left
// behind by a failure.
void WriteBytesToFile(const std::string& path, const std::string& bytes);

// ReadBytesFromFile returns the whole file. It opens only a regular file and
// never blocks: a symlink (not followed) or an entry that cannot be opened
// ends with "ReadBytesFromFile: cannot open " + path; a directory, FIFO,
// device or socket, or a read error part-way, with
// "ReadBytesFromFile: read failed for " + path (never partial data); a file
// larger than kMaxMessageFileBytes with
// "ReadBytesFromFile: too large for a message: " + path.
std::string ReadBytesFromFile(const std::string& path);

// ReceiveFilesFromDir returns the contents of the message files directly in
// `dir`: first the .tavorin-taken-* files of the caller's (all of them in a
// directory of the caller's), then every regular file whose name does not
// start with ".tavorin-", each in directory order. Under an exclusive flock on
// `dir` it renames each of the second kind to a fresh .tavorin-taken-* name
// (.tavorin-unlocked-* where `dir` cannot be locked), then reads it. It
// returns the contents only of the files it removed; a removal that reports an
// error counts as done if the file is gone. A file whose removal fails is not
// returned: it stays under its taken name, for a later call run by its owner
// or the directory's (none takes the unlocked form). Once it has removed what
// it returns, the call syncs `dir` once (not if it removed nothing) so that
// the removals survive a power loss; a failed sync loses nothing, but a power
// loss may then undo the removals, and a later call return those files again.
//
// Left as they are, without error: entries other than regular files (never
// followed, read or waited on; one put in place of a file between the listing
// and the rename stays under its taken name), other names that start with
// ".tavorin-" (a live writer's temporary, rejected files, an unlocked
// receive's files and other users' taken ones), and files that cannot be
// renamed (another user's in a sticky directory, an immutable one, one whose
// longer name finds no room). Killed writers' temporaries are removed.
//
// A taken file that cannot be opened, is larger than kMaxMessageFileBytes or
// fails to read is renamed to a fresh kRejectedFilePrefix name, and the call
// ends with ReadBytesFromFile's message naming it by its path in `dir` (the
// name it was taken from); what else the call took stays taken, and the next
// call returns it (where `dir` could not be locked, it stays under the
// unlocked form). (A file that cannot be opened for want of descriptors or
// memory, or while it is busy, is not set aside but stays taken with the
// others.) A missing or unreadable directory, one whose listing fails, and
// one that refuses every rename (EACCES: no write permission; EROFS) raise
// std::filesystem::filesystem_error; what the call took before stays taken.
std::vector<std::string> ReceiveFilesFromDir(const std::string& dir);

}  // namespace tavorin
