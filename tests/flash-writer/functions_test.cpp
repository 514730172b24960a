// The flash writer's functions that need no window: the texts it shows and logs, and the
// raw image files. The first argument picks the class (see CMakeLists.txt).
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "FileTestSupport.h"
#include "MainUnit.h"

using namespace file_test;

namespace {

TFlashBuf Image(uint8_t seed) {
  TFlashBuf image;
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(seed + i * 7 + (i >> 8));
  return image;
}

QByteArray Bytes(const TFlashBuf& buf) {
  return QByteArray(reinterpret_cast<const char*>(buf.data()), qsizetype(buf.size()));
}

std::string Native(const QString& name) { return QFile::encodeName(name).toStdString(); }

bool IsLink(const QString& name) {
  struct stat st {};
  return lstat(Native(name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

struct stat StatOf(const QString& name) {
  struct stat st {};
  stat(Native(name).c_str(), &st);
  return st;
}

// Every name in a folder, hidden ones and links included.
QStringList NamesIn(const QString& folder) {
  QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                             QDir::NoDotAndDotDot);
  names.sort();
  return names;
}

const QByteArray kOld(40000, '\x33');

// The file system calls of a save, one of them failing as the test asks; the rest are the
// system's. Each call is recorded, repeats folded.
class FaultyFiles : public TImageFileSystem {
 public:
  QString failing;  // "create", "write", "give", "sync", "close" or "rename"
  int error = 0;    // the errno value it fails with
  size_t writeLimit = std::numeric_limits<size_t>::max();  // bytes a file takes, then ENOSPC
  QStringList calls;
  QByteArray renamed;  // what the file held when it was renamed

  int CreateNew(const std::string& path, int& fd) override {
    if (Fails("create")) return fd = -1, error;
    return TImageFileSystem::CreateNew(path, fd);
  }
  int OpenInPlace(const std::string& path, int& fd) override {
    Fails("open in place");
    return TImageFileSystem::OpenInPlace(path, fd);
  }
  int Write(int fd, const uint8_t* data, size_t size, size_t& written) override {
    written = 0;
    if (Fails("write")) return error;
    size_t& total = writtenTo[fd];
    if (total >= writeLimit) return ENOSPC;
    const int result =
        TImageFileSystem::Write(fd, data, std::min(size, writeLimit - total), written);
    total += written;
    return result;
  }
  int Truncate(int fd, off_t size) override {
    Fails("truncate");
    return TImageFileSystem::Truncate(fd, size);
  }
  int GiveTo(int fd, uid_t owner, gid_t group) override {
    return Fails("give") ? error : TImageFileSystem::GiveTo(fd, owner, group);
  }
  int SetMode(int fd, mode_t mode) override {
    Fails("mode");
    return TImageFileSystem::SetMode(fd, mode);
  }
  int Sync(int fd) override { return Fails("sync") ? error : TImageFileSystem::Sync(fd); }
  int Close(int fd) override {
    writtenTo.erase(fd);
    const int closed = TImageFileSystem::Close(fd);  // closed either way
    return Fails("close") ? error : closed;
  }
  int Rename(const std::string& from, const std::string& to) override {
    renamed = ReadAll(QFile::decodeName(from.c_str()));
    return Fails("rename") ? error : TImageFileSystem::Rename(from, to);
  }
  int Remove(const std::string& path) override {
    Fails("remove");
    return TImageFileSystem::Remove(path);
  }
  int SyncFolder(const std::string& folder) override {
    Fails("sync folder");
    return TImageFileSystem::SyncFolder(folder);
  }

 private:
  bool Fails(const char* call) {
    if (calls.isEmpty() || calls.last() != QLatin1String(call)) calls << QString::fromLatin1(call);
    return failing == QLatin1String(call);
  }
  std::map<int, size_t> writtenTo;
};

}  // namespace

// --- texts ------------------------------------------------------------------------------------

class TextTest : public QObject {
  Q_OBJECT

 private slots:
  void cardItemText_data() {
    QTest::addColumn<uint32_t>("id");
    QTest::addColumn<QString>("item");
    QTest::newRow("four digits") << 0x1234u << "Card[1234]";
    QTest::newRow("five digits") << 0x12345u << "Card[12345]";
    QTest::newRow("padded") << 0xABu << "Card[00AB]";
  }
  void cardItemText() {
    QFETCH(uint32_t, id);
    QFETCH(QString, item);
    QCOMPARE(CardListItem(QStringLiteral("Card"), id), item);
  }

  void hexConversion_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("value");
    QTest::newRow("7FFF") << "7FFF" << true << 0x7FFF;
    QTest::newRow("7fff") << "7fff" << true << 0x7FFF;
    QTest::newRow("0007FFF") << "0007FFF" << true << 0x7FFF;
    QTest::newRow("8000") << "8000" << true << 0x8000;
    QTest::newRow("10000") << "10000" << true << 0x10000;
    QTest::newRow("FFFF0000 is negative") << "FFFF0000" << true << int(0xFFFF0000u);
    QTest::newRow("eight digits after zeros") << "000000001FFFFFFF" << true << 0x1FFFFFFF;
    QTest::newRow("nine digits") << "123456789" << false << 0;
    QTest::newRow("own dollar") << "$10" << false << 0;
    QTest::newRow("minus") << "-1" << false << 0;
    QTest::newRow("plus") << "+1" << false << 0;
    QTest::newRow("leading blank") << " 1" << false << 0;
    QTest::newRow("trailing blank") << "1 " << false << 0;
    QTest::newRow("own prefix") << "0x10" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
  }
  void hexConversion() {
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(int, value);
    int32_t converted = 0;
    QString error;
    QCOMPARE(HexTextToInt(text, converted, &error), ok);
    if (ok) {
      QCOMPARE(converted, value);
    } else {
      QVERIFY2(error.contains(u'$' + text), qPrintable(error));
    }
  }

  void relativeNames_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("logged");
    // The current directory is <temp>/Wörk. File names are compared as the file system
    // compares them: on Linux a folder whose name differs in case is another folder.
    QTest::newRow("inside") << "@/a.bin" << "a.bin";
    QTest::newRow("below") << "@/sub/b.bin" << "sub/b.bin";
    QTest::newRow("other case of a-z") << "^/c.bin" << "^/c.bin";
    QTest::newRow("other case of the last folder") << "^^/c.bin" << "^^/c.bin";
    QTest::newRow("other case beyond a-z") << "@@/d.bin" << "@@/d.bin";
    QTest::newRow("sibling with the same start") << "@x/e.bin" << "@x/e.bin";
    QTest::newRow("elsewhere") << "/elsewhere/f.bin" << "/elsewhere/f.bin";
  }
  void relativeNames() {
    QFETCH(QString, file);
    QFETCH(QString, logged);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString startDir = QDir::currentPath();
    QVERIFY(QDir(work.path()).mkdir(QStringLiteral("W\u00f6rk")));
    QVERIFY(QDir::setCurrent(work.filePath(QStringLiteral("W\u00f6rk"))));
    const QString cwd = QDir::currentPath();
    QString folded = cwd;  // a-z upper-cased, the ö left alone
    for (QChar& c : folded)
      if (c >= u'a' && c <= u'z') c = c.toUpper();
    QString upperAll = cwd.toUpper();  // the Ö too: no longer the same directory
    // Only the last folder in other case (/tmp/cwd against /tmp/CWD).
    const QString lastFolded = cwd.left(cwd.lastIndexOf(u'/') + 1) + QStringLiteral("W\u00f6RK");
    const auto expand = [&](QString s) {
      return s.replace("@@", upperAll)
          .replace("^^", lastFolded)
          .replace("^", folded)
          .replace("@", cwd);
    };
    const QString relative = RelativeToCurrentDir(expand(file));
    QDir::setCurrent(startDir);
    QCOMPARE(relative, expand(logged));
  }

  void upperHalfKeptTexts_data() {
    QTest::addColumn<std::vector<uint32_t>>("missing");
    QTest::addColumn<QString>("lost");
    QTest::newRow("one byte") << std::vector<uint32_t>{0x1234, 0x8000} << "1 byte of it (flash "
                                                                          "address 0x8000)";
    QTest::newRow("a run") << std::vector<uint32_t>{0xFFFD, 0xFFFE, 0xFFFF}
                           << "3 bytes of it (flash addresses 0xFFFD-0xFFFF)";
    QTest::newRow("runs and single bytes")
        << std::vector<uint32_t>{0x0010, 0x8001, 0x8002, 0x9000, 0xA000, 0xA001}
        << "5 bytes of it (flash addresses 0x8001-0x8002, 0x9000 and 0xA000-0xA001)";
  }
  void upperHalfKeptTexts() {
    QFETCH(std::vector<uint32_t>, missing);
    QFETCH(QString, lost);
    QCOMPARE(UpperHalfKeptText(missing),
             "Only this window still holds the card's upper half: closing it before the card "
             "has been saved again loses " + lost + ".");
  }

  void incompleteFlashTexts_data() {
    QTest::addColumn<uint32_t>("notTaken");
    QTest::addColumn<uint32_t>("unreadable");
    QTest::addColumn<uint32_t>("first");
    QTest::addColumn<uint32_t>("last");
    QTest::addColumn<QString>("text");
    QTest::newRow("one byte") << 1u << 0u << 0xABu << 0xABu
                              << "The card's flash may be incomplete: 1 byte did not read back "
                                 "as written (flash address 0x00AB).";
    QTest::newRow("a range") << 32590u << 0u << 0x8000u << 0xFFCDu
                             << "The card's flash may be incomplete: 32590 bytes did not read "
                                "back as written (flash addresses 0x8000-0xFFCD).";
    QTest::newRow("unreadable too") << 2u << 65534u << 0u << 0xFFFFu
                                    << "The card's flash may be incomplete: 2 bytes did not read "
                                       "back as written and 65534 bytes could not be read back "
                                       "(flash addresses 0x0000-0xFFFF).";
    QTest::newRow("nothing found") << 0u << 0u << 0u << 0u
                                   << "The card's flash may be incomplete, though it read back "
                                      "as written.";
  }
  void incompleteFlashTexts() {
    QFETCH(uint32_t, notTaken);
    QFETCH(uint32_t, unreadable);
    QFETCH(uint32_t, first);
    QFETCH(uint32_t, last);
    QFETCH(QString, text);
    TFlashWriteReport report;
    report.bErased = true;
    report.NotTaken = notTaken;
    report.Unreadable = unreadable;
    report.FirstAddress = first;
    report.LastAddress = last;
    QCOMPARE(IncompleteFlashText(report), text);
  }
};

// --- image files ----------------------------------------------------------------------------

class ImageFileTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> work;

  QString At(const QString& name) const { return work->filePath(name); }

 private slots:
  void init() {
    work = std::make_unique<QTemporaryDir>();
    QVERIFY(work->isValid());
  }
  void cleanup() { work.reset(); }

  // Where a save puts the image: through links to the file they name, and into the file
  // itself where other names or another owner must go on seeing it.
  void saveReachesTheFileTheNameStandsFor_data() {
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("saved");       // the name the user chose
    QTest::addColumn<QStringList>("links");   // names that stay links, each with its target
    QTest::addColumn<QStringList>("readers");  // names that read the new image
    QTest::addColumn<bool>("sameFile");       // the file that held the old image holds the new
    QTest::newRow("link") << "link" << "link.bin" << QStringList{"link.bin>image.bin"}
                          << QStringList{"link.bin", "image.bin"} << false;
    QTest::newRow("link to a link in a folder")
        << "chain" << "link.bin" << QStringList{"link.bin>mid.bin", "mid.bin>sub/image.bin"}
        << QStringList{"link.bin", "sub/image.bin"} << false;
    QTest::newRow("dangling link") << "dangling" << "link.bin" << QStringList{"link.bin>sub/new.bin"}
                                   << QStringList{"sub/new.bin"} << false;
    QTest::newRow("two names") << "hard" << "image.bin" << QStringList{}
                               << QStringList{"image.bin", "other.bin"} << true;
    QTest::newRow("two names, through a link")
        << "hard+link" << "link.bin" << QStringList{"link.bin>image.bin"}
        << QStringList{"image.bin", "other.bin"} << true;
  }
  void saveReachesTheFileTheNameStandsFor() {
    QFETCH(QString, layout);
    QFETCH(QString, saved);
    QFETCH(QStringList, links);
    QFETCH(QStringList, readers);
    QFETCH(bool, sameFile);
    QVERIFY(QDir(work->path()).mkdir("sub"));
    const auto link = [&](const char* name, const char* target) {
      QCOMPARE(symlink(target, Native(At(name)).c_str()), 0);
    };
    QString holder = At("image.bin");
    if (layout == "chain") holder = At("sub/image.bin");
    if (layout != "dangling") QVERIFY(WriteAll(holder, kOld));
    if (layout == "link" || layout == "hard+link") link("link.bin", "image.bin");
    if (layout == "chain") {
      link("mid.bin", "sub/image.bin");
      link("link.bin", "mid.bin");
    }
    if (layout == "dangling") link("link.bin", "sub/new.bin");
    if (layout.startsWith("hard"))
      QCOMPARE(::link(Native(holder).c_str(), Native(At("other.bin")).c_str()), 0);
    const QStringList namesBefore = NamesIn(work->path()) + NamesIn(At("sub"));
    const struct stat before = StatOf(holder);

    const TFlashBuf image = Image(1);
    QString error;
    QVERIFY2(WriteImageFile(At(saved), image, error), qPrintable(error));
    QCOMPARE(error, QString());

    for (const QString& entry : links) {
      const QString name = entry.section(u'>', 0, 0);
      QVERIFY2(IsLink(At(name)), qPrintable(name));
      QCOMPARE(QFile::symLinkTarget(At(name)), QFileInfo(At(entry.section(u'>', 1))).absoluteFilePath());
    }
    for (const QString& name : readers) QCOMPARE(ReadAll(At(name)), Bytes(image));
    if (sameFile) {
      QCOMPARE(StatOf(holder).st_ino, before.st_ino);
      QCOMPARE(StatOf(holder).st_nlink, before.st_nlink);
    }
    // No file is left beside them, and the dangling link's file is the only new one.
    QStringList namesAfter = NamesIn(work->path()) + NamesIn(At("sub"));
    if (layout == "dangling") namesAfter.removeOne("new.bin");
    QCOMPARE(namesAfter, namesBefore);
  }

  // Another user's image, as root (who may give the file back to its owner): it keeps its
  // owner, group and permissions.
  void anotherUsersImageKeepsItsOwner() {
    if (geteuid() != 0) QSKIP("only root can give a file to another user");
    const QString theirs = At("theirs.bin");
    QVERIFY(WriteAll(theirs, kOld));
    QCOMPARE(chown(Native(theirs).c_str(), OrdinaryUser::kNobody, OrdinaryUser::kNobody), 0);
    QCOMPARE(chmod(Native(theirs).c_str(), 0640), 0);
    QString error;
    QVERIFY2(WriteImageFile(theirs, Image(2), error), qPrintable(error));
    QCOMPARE(ReadAll(theirs), Bytes(Image(2)));
    const struct stat now = StatOf(theirs);
    QCOMPARE(now.st_uid, uid_t(OrdinaryUser::kNobody));
    QCOMPARE(now.st_gid, gid_t(OrdinaryUser::kNobody));
    QCOMPARE(now.st_mode & 07777, mode_t(0640));
    QCOMPARE(NamesIn(work->path()), QStringList{"theirs.bin"});
  }

  // A name as long as the file system allows leaves no room for a longer temporary name: the
  // save still goes through a temporary file, so a write that fails part-way leaves the old
  // image whole.
  void longNameSavesWithoutRiskingTheOldImage() {
    const QString name = QString(250, u'n') + QStringLiteral(".bin");
    const QString target = At(name);
    QVERIFY(WriteAll(target, kOld));
    const ino_t oldFile = StatOf(target).st_ino;
    QString error;
    bool saved = true;
    WithSmallFileSizeLimit([&] { saved = WriteImageFile(target, Image(3), error); });
    QVERIFY(!saved);
    QCOMPARE(error, QStringLiteral("Stream write error"));
    QCOMPARE(ReadAll(target), kOld);
    QCOMPARE(NamesIn(work->path()), QStringList{name});

    error.clear();
    QVERIFY2(WriteImageFile(target, Image(3), error), qPrintable(error));
    QCOMPARE(ReadAll(target), Bytes(Image(3)));
    QVERIFY(StatOf(target).st_ino != oldFile);  // renamed into place, not written over
    QCOMPARE(NamesIn(work->path()), QStringList{name});
  }

  // The image is on the disk before it replaces the old one, and so is the rename.
  void imageReachesTheDiskBeforeItReplacesTheOldOne() {
    QVERIFY(WriteAll(At("old.bin"), kOld));
    for (const QString name : {"old.bin", "new.bin"}) {
      FaultyFiles files;
      QString error;
      QVERIFY2(WriteImageFile(At(name), Image(4), error, files), qPrintable(error));
      QStringList expected{"create", "write", "sync", "close", "rename", "sync folder"};
      if (name == "old.bin") expected.insert(1, "mode");  // its permissions
      QCOMPARE(files.calls, expected);
      QCOMPARE(files.renamed, Bytes(Image(4)));
      QCOMPARE(ReadAll(At(name)), Bytes(Image(4)));
    }
    QCOMPARE(NamesIn(work->path()), QStringList({"new.bin", "old.bin"}));
  }

  // Every failure on the way to the rename is reported and leaves the old image whole: no
  // write in place, which a full disk, a read-only file system or a failing device would cut
  // short too.
  void failedSaveLeavesTheOldImageWhole_data() {
    QTest::addColumn<QString>("failing");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("reported");
    QTest::newRow("no free inodes") << "create" << ENOSPC << "Cannot create file";
    QTest::newRow("read-only file system") << "create" << EROFS << "Cannot create file";
    QTest::newRow("device error at create") << "create" << EIO << "Cannot create file";
    QTest::newRow("disk full part-way") << "write" << ENOSPC << "Stream write error";
    QTest::newRow("sync fails") << "sync" << EIO << "Stream write error";
    QTest::newRow("close reports a lost write") << "close" << EIO << "Stream write error";
    QTest::newRow("rename fails") << "rename" << EIO << "Cannot create file";
  }
  void failedSaveLeavesTheOldImageWhole() {
    QFETCH(QString, failing);
    QFETCH(int, error);
    QFETCH(QString, reported);
    QVERIFY(WriteAll(At("image.bin"), kOld));
    FaultyFiles files;
    files.failing = failing;
    files.error = error;
    files.writeLimit = 1000;  // a write that got that far would fail there
    if (failing != "create" && failing != "write") files.writeLimit = Image(5).size();
    QString message;
    QVERIFY(!WriteImageFile(At("image.bin"), Image(5), message, files));
    QVERIFY2(message.startsWith(reported), qPrintable(message));
    QCOMPARE(ReadAll(At("image.bin")), kOld);
    QVERIFY2(!files.calls.contains("open in place"), qPrintable(files.calls.join(", ")));
    QCOMPARE(NamesIn(work->path()), QStringList{"image.bin"});
  }

  // Where a new file cannot take the old one's place, the image is written into the file
  // itself: a folder closed to new files or renames, an owner the new file could not take.
  void saveWritesInPlaceWhereANewFileCannotServe_data() {
    QTest::addColumn<QString>("failing");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("existing");
    QTest::newRow("folder without write permission") << "create" << EACCES << true;
    QTest::newRow("folder that refuses new files") << "create" << EPERM << true;
    QTest::newRow("rename refused (sticky folder)") << "rename" << EPERM << true;
    QTest::newRow("rename refused, new file") << "rename" << EACCES << false;
    QTest::newRow("owner not given back") << "give" << EPERM << true;
  }
  void saveWritesInPlaceWhereANewFileCannotServe() {
    QFETCH(QString, failing);
    QFETCH(int, error);
    QFETCH(bool, existing);
    const QString target = At("image.bin");
    if (existing) {
      QVERIFY(WriteAll(target, kOld));
      if (failing == "give") {
        if (geteuid() != 0) QSKIP("only root can give a file to another user");
        QCOMPARE(chown(Native(target).c_str(), OrdinaryUser::kNobody, OrdinaryUser::kNobody), 0);
      }
    }
    const ino_t oldFile = StatOf(target).st_ino;
    FaultyFiles files;
    files.failing = failing;
    files.error = error;
    QString message;
    QVERIFY2(WriteImageFile(target, Image(6), message, files), qPrintable(message));
    QCOMPARE(message, QString());
    QCOMPARE(ReadAll(target), Bytes(Image(6)));
    if (existing) QCOMPARE(StatOf(target).st_ino, oldFile);
    if (failing == "give") QCOMPARE(StatOf(target).st_uid, uid_t(OrdinaryUser::kNobody));
    // A temporary file that was written held the whole image.
    if (failing == "rename") QCOMPARE(files.renamed, Bytes(Image(6)));
    const QStringList inPlace = files.calls.mid(files.calls.indexOf("open in place"));
    QCOMPARE(inPlace, QStringList({"open in place", "write", "truncate", "sync", "close"}) +
                          (existing ? QStringList() : QStringList{"sync folder"}));
    QCOMPARE(NamesIn(work->path()), QStringList{"image.bin"});
  }
};

int main(int argc, char** argv) {
  // The first argument picks the class; the rest are Qt Test's.
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s texts|image-files [Qt Test options]\n", argv[0]);
    return 2;
  }
  const std::string which = argv[1];
  std::vector<char*> args{argv[0]};
  args.insert(args.end(), argv + 2, argv + argc);
  int count = int(args.size());
  QCoreApplication app(count, args.data());

  std::unique_ptr<QObject> test;
  if (which == "texts") test = std::make_unique<TextTest>();
  else if (which == "image-files") test = std::make_unique<ImageFileTest>();
  else {
    std::fprintf(stderr, "unknown class %s\n", which.c_str());
    return 2;
  }
  return QTest::qExec(test.get(), count, args.data());
}

#include "functions_test.moc"
