#include "ImageFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

// As the kernel follows links (its own limit is 40).
constexpr int MaxLinkHops = 40;
constexpr int NameAttempts = 16;
// The temporary name when the target's own name leaves no room for a suffix.
constexpr char ShortTemporaryPrefix[] = ".Quillet_Vorn.";

std::string Native(const QString& name) { return QFile::encodeName(name).toStdString(); }
QString FromNative(const std::string& name) { return QFile::decodeName(name.c_str()); }

QString ErrorText(int error) {
  return QString::fromStdString(std::generic_category().message(error)) + u'.';
}

// The folder part of a path with its slash, or empty for a name in the current folder.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The path with every symbolic link at its end followed, also to a file that does not exist
// yet; 0 or an errno value.
int FollowLinks(std::string& path) {
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    if (hops == MaxLinkHops) return ELOOP;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    if (size_t(n) >= target.size()) return ENAMETOOLONG;
    target.resize(size_t(n));
    path = target.front() == '/' ? target : FolderOf(path) + target;
  }
}

QString RandomSuffix() { return QString::number(QRandomGenerator::global()->generate(), 36); }

// Makes a new file beside `path`: its name and a random suffix, or a short name of our own
// where that would be too long. 0 or the errno value of the refusal.
int CreateBeside(const std::string& path, TImageFileSystem& Files, std::string& temporary,
                 int& fd) {
  bool shortName = false;
  for (int attempt = 0; attempt < NameAttempts; ++attempt) {
    temporary = shortName ? FolderOf(path) + ShortTemporaryPrefix + Native(RandomSuffix())
                          : path + '.' + Native(RandomSuffix());
    const int error = Files.CreateNew(temporary, fd);
    if (error == ENAMETOOLONG && !shortName) {
      shortName = true;
    } else if (error != EEXIST) {
      return error;
    }
  }
  return EEXIST;
}

// Writes the whole image; 0 or the errno value of the write that failed.
int WriteWhole(TImageFileSystem& Files, int fd, const TFlashBuf& Buf) {
  size_t done = 0;
  while (done < Buf.size()) {
    size_t written = 0;
    if (const int error = Files.Write(fd, Buf.data() + done, Buf.size() - done, written))
      return error;
    if (written == 0) return EIO;
    done += written;
  }
  return 0;
}

// Writes, syncs and closes a file that holds nothing else yet (or, in place, cuts off what
// follows the image); 0 or the first errno value. The file is closed in every case.
int WriteAndClose(TImageFileSystem& Files, int fd, const TFlashBuf& Buf, bool truncate) {
  int error = WriteWhole(Files, fd, Buf);
  if (error == 0 && truncate) error = Files.Truncate(fd, off_t(Buf.size()));
  if (error == 0) error = Files.Sync(fd);
  const int closed = Files.Close(fd);
  return error != 0 ? error : closed;
}

// The new file takes the old file's owner, group and permissions; false when it cannot.
bool TakeAttributes(TImageFileSystem& Files, int fd, const struct stat& old) {
  struct stat now {};
  if (fstat(fd, &now) != 0) return false;
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      Files.GiveTo(fd, old.st_uid, old.st_gid) != 0)
    return false;
  // After the owner: a change of owner clears the set-ID bits.
  return Files.SetMode(fd, old.st_mode & 07777) == 0;
}

// A folder that does not let us make or rename files in it.
bool RefusedForPermission(int error) { return error == EACCES || error == EPERM; }

}  // namespace

int TImageFileSystem::CreateNew(const std::string& path, int& fd) {
  fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  return fd < 0 ? errno : 0;
}

int TImageFileSystem::OpenInPlace(const std::string& path, int& fd) {
  fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  return fd < 0 ? errno : 0;
}

int TImageFileSystem::Write(int fd, const uint8_t* data, size_t size, size_t& written) {
  ssize_t n;
  do n = write(fd, data, size);
  while (n < 0 && errno == EINTR);
  written = n < 0 ? 0 : size_t(n);
  return n < 0 ? errno : 0;
}

int TImageFileSystem::Truncate(int fd, off_t size) { return ftruncate(fd, size) != 0 ? errno : 0; }

int TImageFileSystem::GiveTo(int fd, uid_t owner, gid_t group) {
  return fchown(fd, owner, group) != 0 ? errno : 0;
}

int TImageFileSystem::SetMode(int fd, mode_t mode) { return fchmod(fd, mode) != 0 ? errno : 0; }

int TImageFileSystem::Sync(int fd) { return fsync(fd) != 0 ? errno : 0; }

int TImageFileSystem::Close(int fd) {
  // Closed even when it reports an error; never retried (the descriptor may be reused).
  return close(fd) != 0 && errno != EINTR ? errno : 0;
}

int TImageFileSystem::Rename(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) != 0 ? errno : 0;
}

int TImageFileSystem::Remove(const std::string& path) {
  return unlink(path.c_str()) != 0 ? errno : 0;
}

int TImageFileSystem::SyncFolder(const std::string& folder) {
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = fsync(fd) != 0 ? errno : 0;
  close(fd);
  return error;
}

TImageFileSystem& SystemImageFiles() {
  static TImageFileSystem files;
  return files;
}

bool IsReadOnlyFile(const QFileInfo& info) {
  constexpr auto anyWrite =
      QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther;
  return info.isFile() && (!info.isWritable() || (info.permissions() & anyWrite) == 0);
}

bool ReadImageFile(const QString& fileName, TFlashBuf& Buf, QString& error) {
  QFile file(fileName);
  // Read-only, so that other programs may go on reading and writing it.
  if (!file.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("Cannot open file \"%1\". %2")
                .arg(QDir::toNativeSeparators(fileName), file.errorString());
    return false;
  }
  TFlashBuf read;
  qint64 done = 0;
  while (done < qint64(read.size())) {
    const qint64 got =
        file.read(reinterpret_cast<char*>(read.data()) + done, qint64(read.size()) - done);
    if (got <= 0) {
      error = texts::StreamReadError;
      return false;
    }
    done += got;
  }
  Buf = read;
  return true;
}

bool WriteImageFile(const QString& fileName, const TFlashBuf& Buf, QString& error,
                    TImageFileSystem& Files) {
  const auto cannotCreate = [&](int failure) {
    error = QStringLiteral("Cannot create file \"%1\". %2")
                .arg(QDir::toNativeSeparators(fileName), ErrorText(failure));
    return false;
  };
  const auto writeFailed = [&] {
    error = texts::StreamWriteError;
    return false;
  };

  std::string path = Native(fileName);
  if (const int failure = FollowLinks(path)) return cannotCreate(failure);
  struct stat old {};
  const bool exists = stat(path.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return cannotCreate(errno);
  // Renaming would replace even a read-only file; writing it in place would be refused.
  if (exists && (!S_ISREG(old.st_mode) || IsReadOnlyFile(QFileInfo(FromNative(path)))))
    return cannotCreate(EACCES);

  // A new file would leave the other names of this one with the old image.
  bool inPlace = exists && old.st_nlink > 1;
  if (!inPlace) {
    std::string temporary;
    int fd = -1;
    if (const int failure = CreateBeside(path, Files, temporary, fd); failure != 0) {
      // Only a folder closed to us leaves the file itself; a full disk, a read-only file
      // system and the like refuse that too, or would fail part-way through it.
      if (!RefusedForPermission(failure)) return cannotCreate(failure);
      inPlace = true;
    } else if (exists && !TakeAttributes(Files, fd, old)) {
      // Another user's file that we may write: it stays theirs.
      Files.Close(fd);
      Files.Remove(temporary);
      inPlace = true;
    } else if (WriteAndClose(Files, fd, Buf, false) != 0) {
      Files.Remove(temporary);
      return writeFailed();
    } else if (const int refused = Files.Rename(temporary, path); refused != 0) {
      Files.Remove(temporary);
      // A shared sticky folder keeps us from replacing another user's file.
      if (!RefusedForPermission(refused)) return cannotCreate(refused);
      inPlace = true;
    } else {
      // The rename itself reaches the disk with the folder; where it cannot be synced, the
      // file system still holds either the old image or the new one.
      Files.SyncFolder(FolderOf(path));
      return true;
    }
  }

  // Written over the old image: the only way left, without the rename's guarantee.
  int fd = -1;
  if (const int failure = Files.OpenInPlace(path, fd); failure != 0) return cannotCreate(failure);
  if (WriteAndClose(Files, fd, Buf, true) != 0) return writeFailed();
  if (!exists) Files.SyncFolder(FolderOf(path));
  return true;
}
