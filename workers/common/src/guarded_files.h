// File access the workers share where a path comes from a request: temporary files that
// belong to one writer, outputs that may be replaced, and bounded reads of regular files
// that never wait on a FIFO or a device.
#pragma once

#include <cstdint>
#include <string>

namespace ovw {

// A write past a limit on file size (ulimit -f) fails with EFBIG, which the writer reports as
// a disk without room, instead of the signal that would end the worker without a word.
void ignore_file_size_signal();

// Creates a new temporary file beside final_path, named as the studio names its temporaries
// (which its leftover sweep knows) and so never used by another writer (thread or process),
// exclusively and without following a link planted at that name. Returns the open descriptor
// and sets tmp_path, or -1.
int create_unique_temp(const std::string &final_path, std::string &tmp_path);

// True when nothing is at path or it is a regular file or a link (a rename replaces the
// link itself): a directory, FIFO, device or socket is never replaced.
bool output_replaceable(const std::string &path);

// Writes all bytes to fd; false on any error.
bool write_all(int fd, const void *data, size_t size);

// Replaces the file at path with data, flushed to disk before it has the name. It is written
// as an unnamed file in path's folder, linked to path when nothing is there, else to a new name
// renamed over path; where the file system has no unnamed files, through the descriptor
// create_unique_temp opened (the temporary is never opened again by name), renamed into place.
// Refused (EEXIST) when output_replaceable says no, or when the temporary's name no longer
// names the file written. False with errno set; nothing of the write is left behind, and
// nothing at all when the writer is killed in the middle of an unnamed write.
bool replace_file(const std::string &path, const void *data, size_t size);

enum class ReadOutcome { ok, missing, not_regular, too_large, failed };

// Reads a whole regular file of at most max_bytes. The file is opened without blocking, so
// a FIFO or a device at path is refused at once instead of stalling the reader.
ReadOutcome read_regular_capped(const std::string &path, uint64_t max_bytes, std::string &out);

}  // namespace ovw
