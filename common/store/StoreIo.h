// Descriptor-level file calls for the store and the files beside it, in a
// world-writable folder: nothing is followed, nothing blocks.
#ifndef CORVEX_STORE_IO_H
#define CORVEX_STORE_IO_H

#include "io/FdWrite.h"
#include "io/UniqueFd.h"

#include <cstddef>
#include <string>
#include <sys/stat.h>

namespace corvex::store {

// The folder that holds the store.
std::string StoreFolder();

// Opens an existing path as a regular file without following a symlink;
// invalid (errno set) for anything else. size, when given, gets the size
// the file had when it was opened.
UniqueFd OpenRegular(const char *path, int access, off_t *size = nullptr);

// The whole file, from offset 0 (writes: WriteAll of FdWrite.h). With the
// size the file was opened at, a file still of that size costs one read.
bool ReadAll(int fd, std::string &out, off_t size = -1);
// pwrite of all of it at that offset.
bool WriteAllAt(int fd, const char *data, std::size_t size, std::size_t at);

// Makes the file hold exactly these bytes, on disk, writing from offset 0.
bool OverwriteInPlace(int fd, const std::string &bytes);

// Flushes the folder's entries (a created, renamed or removed name).
bool SyncFolder();

// The file a descriptor holds, by a name that does not depend on its path.
std::string DescriptorPath(int fd);

}  // namespace corvex::store

#endif
