// Byte files: the simplest transport for messages, one message per file in a
// shared directory. These functions know nothing of tags or payloads.
//
// Writers publish a file whole under its name, synced before and after the
// rename, and receivers claim a file before reading it, so several writers and
// receivers may share a directory: every message is read by exactly one
// receiver, whole, or is still there for the next receiver, on file systems
// with or without RENAME_NOREPLACE.
//
// A process killed at any point leaves nothing for good. A killed writer's
// file is either gone with it or left under a temporary name that the next
// ReceiveFilesFromDir removes; the name it was publishing holds the old file
// or the new one whole, also after a power loss. A killed receiver's claimed
// files are returned, from where they lie, by the next ReceiveFilesFromDir of
// the same user (its claim directory is that user's, mode 0700), except those
// it had already removed, which were read by that process. Work in progress
// is told from a dead process's leftovers by a flock that its owner holds. A
// receiver that cannot lock its claim directory (flock missing, or failing
// as with ENOLCK) claims into a .tavorin-unlocked-* directory instead, which
// no other receiver takes: what it holds back goes back into the directory
// when its call ends, and if it is killed, what it had claimed stays there,
// delivered by nobody until moved back by hand. Where RENAME_NOREPLACE is
// refused too, a file goes back from there by a hard link, and its old name
// stays if it cannot be removed (or the receiver is killed in between): check
// that a file there was not delivered before moving it back.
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

// kRejectedFilePrefix starts the name under which ReceiveFilesFromDir sets
// aside a file it cannot take as a message (rejected + its name); such files
// are never taken or removed.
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

// ReceiveFilesFromDir takes every message file directly in `dir` and returns
// their contents in directory order. Each regular file is claimed (moved into
// a private directory inside `dir`, locked while the call runs) before it is
// read, and its contents are returned only once it is removed; a removal that
// reports an error counts as done if the file is gone. A file whose removal
// fails is not returned by this call: it stays claimed, and a later call of
// the same user returns it once, when its removal works. First come the files
// that killed receivers had claimed, and those held back, each claim
// directory's in its directory order, read and removed where they lie (a file
// that is under its name in `dir` too, from a move by link that an earlier
// version did not finish, is dropped from the claim and taken from `dir`);
// then killed writers' temporary files are removed.
// Where the claim directory cannot be locked, no other receiver takes it, and
// what the call holds back goes back into `dir` when it ends (see above).
// Skipped and left in place: entries other than regular files, temporary
// names of WriteBytesToFile, rejected files, and files that cannot be claimed
// (immutable, or owned by another user in a sticky directory). Files that
// vanish first (taken by another receiver) are skipped.
//
// Once it has removed what it returns, the call syncs each claim directory it
// removed files from and then `dir` (once each, however many files, and not if
// it removed nothing), so that the removal survives a power loss. A sync that
// fails loses nothing: the contents are still returned, but a power loss may
// then undo their removal, and a later call return them again.
//
// A claimed file that cannot be opened, is larger than kMaxMessageFileBytes or
// fails to read is set aside as kRejectedFilePrefix + its name (with a suffix
// if that name is taken), every other file the call moved out of `dir` is put
// back (where the file system refuses RENAME_NOREPLACE, it stays claimed for a
// later call of the same user instead, unless its claim directory could not be
// locked), those it read where they lay stay there, and the call ends with
// ReadBytesFromFile's message naming its path in `dir`; the next call takes
// the rest. (A file that cannot be opened for want of descriptors or memory,
// or while it is busy, is not set aside but left with the others.) A missing
// or unreadable directory, or one where nothing can be claimed because no
// directory can be made in it, raises std::filesystem::filesystem_error;
// nothing is lost by any failure.
std::vector<std::string> ReceiveFilesFromDir(const std::string& dir);

}  // namespace tavorin
