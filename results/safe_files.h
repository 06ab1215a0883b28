// Files named on the command line, opened so that no name can make brenvik-cli hang or read
// without end: a saved result is read only from a regular file or a pipe that has a writer, and
// only up to a size; an output file that is a named pipe is written only when someone reads it.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstdint>

// Reads all of `file` into `bytes`. Refused, with a message (without the file's name) in `error`:
// anything but a regular file or a pipe (a directory, a character device such as /dev/zero, a
// socket); a regular file larger than `mostBytes`, before anything is read; a pipe that gives more
// than `mostBytes`; a named pipe that no process has open for writing when it is opened (it is
// not waited for). The pipe is opened without blocking, so open() never waits for a writer.
bool ReadInputFile(const QString &file, int64_t mostBytes, QByteArray *bytes, QString *error);

// Opens `file` for writing, created or truncated, into `output`. A named pipe is opened without
// blocking, so that one that no process reads is refused at once instead of waiting in open();
// once open, writes block as usual. Returns false with a message (without the file's name).
bool OpenOutputFile(const QString &file, QFile *output, QString *error);

// Writes all of `bytes` to `file` (opened as OpenOutputFile opens it) and flushes them. Returns
// false with a message (without the file's name) when the open or a write fails.
bool WriteOutputFile(const QString &file, const QByteArray &bytes, QString *error);

// For an output file that the chart's code opens itself: when `file` is a named pipe,
// refuses it unless some process reads it, and then holds a writing end open until destroyed, so
// that the reader does not see the end of the stream between this check and the real writer's
// open. Anything else, and a file that does not exist yet, passes untouched.
class OutputPipeCheck {
  public:
    OutputPipeCheck() = default;
    OutputPipeCheck(const OutputPipeCheck &) = delete;
    OutputPipeCheck &operator=(const OutputPipeCheck &) = delete;
    ~OutputPipeCheck();

    bool Check(const QString &file, QString *error);

  private:
    void Hold(int descriptor);

    int descriptor_ = -1;
};
