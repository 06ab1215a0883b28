#include "safe_files.h"

#include <QFileInfo>

#ifdef _WIN32

// No named pipes in the file system's name space here: a regular file or nothing.
bool ReadInputFile(const QString &file, int64_t mostBytes, QByteArray *bytes, QString *error) {
    const QFileInfo info(file);
    if (!info.exists()) {
        *error = "cannot be read: no such file";
        return false;
    }
    if (!info.isFile()) {
        *error = "cannot be read: not a regular file";
        return false;
    }
    if (info.size() > mostBytes) {
        *error = QString("cannot be read: %1 bytes, more than a saved result may have (%2)")
                     .arg(info.size())
                     .arg(mostBytes);
        return false;
    }
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly)) {
        *error = QString("cannot be read: %1").arg(input.errorString());
        return false;
    }
    QByteArray read = input.read(mostBytes + 1);
    if (read.size() > mostBytes) {
        *error = QString("cannot be read: more than %1 bytes").arg(mostBytes);
        return false;
    }
    *bytes = read;
    return true;
}

bool OpenOutputFile(const QString &file, QFile *output, QString *error) {
    output->setFileName(file);
    if (!output->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = output->errorString();
        return false;
    }
    return true;
}

OutputPipeCheck::~OutputPipeCheck() = default;

void OutputPipeCheck::Hold(int) {}

bool OutputPipeCheck::Check(const QString &, QString *) {
    return true;
}

#else

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString ErrnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

QString KindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

class Descriptor {
  public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    int get() const { return descriptor_; }
    int release() {
        const int descriptor = descriptor_;
        descriptor_ = -1;
        return descriptor;
    }

  private:
    int descriptor_;
};

bool SetBlocking(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    return flags >= 0 && ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Reads to the end, or until more than `mostBytes`. A descriptor without O_NONBLOCK (a regular
// file) never sees EAGAIN; a pipe's waits for its writer are poll()'s.
bool ReadAll(int descriptor, int64_t mostBytes, QByteArray *bytes, QString *error) {
    QByteArray read;
    char chunk[65536];
    for (;;) {
        const ssize_t count = ::read(descriptor, chunk, sizeof chunk);
        if (count > 0) {
            if (int64_t(read.size()) + count > mostBytes) {
                *error = QString("cannot be read: more than %1 bytes, more than a saved result may "
                                 "have")
                             .arg(mostBytes);
                return false;
            }
            read.append(chunk, int(count));
            continue;
        }
        if (count == 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd waiting = {descriptor, POLLIN, 0};
            if (::poll(&waiting, 1, -1) < 0 && errno != EINTR) {
                *error = QString("cannot be read: %1").arg(ErrnoText(errno));
                return false;
            }
            continue;
        }
        *error = QString("cannot be read: %1").arg(ErrnoText(errno));
        return false;
    }
    *bytes = read;
    return true;
}

} // namespace

bool ReadInputFile(const QString &file, int64_t mostBytes, QByteArray *bytes, QString *error) {
    const QByteArray path = QFile::encodeName(file);
    // The type before the open: opening a device can have effects of its own.
    struct stat status;
    if (::stat(path.constData(), &status) != 0) {
        *error = QString("cannot be read: %1").arg(ErrnoText(errno));
        return false;
    }
    if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode)) {
        *error = QString("cannot be read: %1; a saved result is read from a regular file or a pipe")
                     .arg(KindOf(status.st_mode));
        return false;
    }
    // Without blocking: a named pipe's open() would otherwise wait for a writer for ever.
    Descriptor input(::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (input.get() < 0) {
        *error = QString("cannot be read: %1").arg(ErrnoText(errno));
        return false;
    }
    // Again on what was opened, which may not be what stat() saw.
    if (::fstat(input.get(), &status) != 0) {
        *error = QString("cannot be read: %1").arg(ErrnoText(errno));
        return false;
    }
    if (S_ISREG(status.st_mode)) {
        if (int64_t(status.st_size) > mostBytes) {
            *error = QString("cannot be read: %1 bytes, more than a saved result may have (%2)")
                         .arg(qint64(status.st_size))
                         .arg(mostBytes);
            return false;
        }
        if (!SetBlocking(input.get())) {
            *error = QString("cannot be read: %1").arg(ErrnoText(errno));
            return false;
        }
        return ReadAll(input.get(), mostBytes, bytes, error);
    }
    if (!S_ISFIFO(status.st_mode)) {
        *error = QString("cannot be read: %1; a saved result is read from a regular file or a pipe")
                     .arg(KindOf(status.st_mode));
        return false;
    }
    // A pipe without a writer reads as its end at once; one with a writer (or one waiting in its
    // own open) reads EAGAIN until data comes.
    QByteArray read;
    if (!ReadAll(input.get(), mostBytes, &read, error)) {
        return false;
    }
    if (read.isEmpty()) {
        *error = "cannot be read: a pipe that no process writes (or that gave nothing); a named "
                 "pipe is read only when its writer has it open";
        return false;
    }
    *bytes = read;
    return true;
}

bool OpenOutputFile(const QString &file, QFile *output, QString *error) {
    const QByteArray path = QFile::encodeName(file);
    Descriptor descriptor(::open(
        path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (descriptor.get() < 0) {
        *error = errno == ENXIO ? QString("a named pipe that no process reads; nothing written")
                                : ErrnoText(errno);
        return false;
    }
    if (!SetBlocking(descriptor.get())) {
        *error = ErrnoText(errno);
        return false;
    }
    if (!output->open(descriptor.get(), QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        *error = output->errorString();
        return false;
    }
    descriptor.release();
    return true;
}

OutputPipeCheck::~OutputPipeCheck() {
    Hold(-1);
}

// The one place that closes what is held.
void OutputPipeCheck::Hold(int descriptor) {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
    descriptor_ = descriptor;
}

bool OutputPipeCheck::Check(const QString &file, QString *error) {
    const QByteArray path = QFile::encodeName(file);
    struct stat status;
    if (::stat(path.constData(), &status) != 0 || !S_ISFIFO(status.st_mode)) {
        return true; // created, or refused, by its writer
    }
    const int descriptor = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        *error = errno == ENXIO ? QString("a named pipe that no process reads; nothing written")
                                : ErrnoText(errno);
        return false;
    }
    Hold(descriptor);
    return true;
}

#endif

bool WriteOutputFile(const QString &file, const QByteArray &bytes, QString *error) {
    QFile output;
    if (!OpenOutputFile(file, &output, error)) {
        return false;
    }
    if (output.write(bytes) != bytes.size() || !output.flush()) {
        *error = output.errorString();
        return false;
    }
    return true;
}
