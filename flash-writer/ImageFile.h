// Raw flash-image files: exactly the 32768 bytes of the flash area, read whole and saved so
// that a save that fails never costs the image that was there.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "FlashAccess.h"

class QFileInfo;

namespace texts {
inline const QString StreamReadError = QStringLiteral("Stream read error");
inline const QString StreamWriteError = QStringLiteral("Stream write error");
}  // namespace texts

// The file system calls a save makes, each returning 0 or an errno value. The defaults are
// the system's; tests derive from it to make any one of them fail.
class TImageFileSystem {
 public:
  virtual ~TImageFileSystem() = default;
  // A file that did not exist (EEXIST otherwise), open for writing.
  virtual int CreateNew(const std::string& path, int& fd);
  // The file itself for writing in place, created if missing, not truncated.
  virtual int OpenInPlace(const std::string& path, int& fd);
  // Writes at most `size` bytes, as write(2) does; `written` receives how many.
  virtual int Write(int fd, const uint8_t* data, size_t size, size_t& written);
  virtual int Truncate(int fd, off_t size);
  virtual int GiveTo(int fd, uid_t owner, gid_t group);
  virtual int SetMode(int fd, mode_t mode);
  virtual int Sync(int fd);
  virtual int Close(int fd);  // the descriptor is gone whatever the result
  virtual int Rename(const std::string& from, const std::string& to);
  virtual int Remove(const std::string& path);
  virtual int SyncFolder(const std::string& folder);
};

TImageFileSystem& SystemImageFiles();

// A file without write permission for us, or without any write bit (root may write
// anything, but such a file is still meant to stay as it is).
bool IsReadOnlyFile(const QFileInfo& info);

// A shorter file fails with "Stream read error" and leaves Buf alone; a longer one gives its
// first 32768 bytes.
bool ReadImageFile(const QString& fileName, TFlashBuf& Buf, QString& error);

// Saves the image to the file the name stands for: through symbolic links to the file they
// name (created where a link dangles), the links kept. The image goes to a new file beside
// it, reaches the disk, and only then replaces the old file in one rename, with the old
// file's owner, group and permissions; every failure on that way is reported and leaves the
// old file whole. The file is written in place instead (a failed write may then leave it
// partly written) only where a new file would cut it off from what must go on seeing it: a
// file with other names (hard links), one whose owner, group or permissions the new file
// could not take, and a folder that does not let us make or rename files in it.
bool WriteImageFile(const QString& fileName, const TFlashBuf& Buf, QString& error,
                    TImageFileSystem& Files = SystemImageFiles());
