// A file that reads as a pipe does, for the Qt plugin's tests: no size, no seeking, and at
// most a few bytes a call, as a pipe may give them.
#pragma once

#include <QtCore/QFile>
#include <QtCore/QIODevice>

#include <algorithm>

class sequential_file : public QIODevice {
  public:
    sequential_file(const QString& name, qint64 most_a_read) : file_(name), most_(most_a_read) {}
    bool open(OpenMode mode) override { return file_.open(mode) && QIODevice::open(mode); }
    bool isSequential() const override { return true; }

  protected:
    qint64 readData(char* data, qint64 size) override {
        return file_.read(data, std::min(size, most_));
    }
    qint64 writeData(const char*, qint64) override { return -1; }

  private:
    QFile file_;
    qint64 most_;
};
