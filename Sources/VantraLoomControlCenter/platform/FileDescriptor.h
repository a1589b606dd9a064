#pragma once

namespace vl {

// An owned file descriptor, closed on every way out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }
    // Another descriptor of the same open file (close-on-exec); invalid when this one is.
    FileDescriptor duplicate() const;
    // Gives the descriptor up without closing it.
    int release();
    void reset();
    // Closes now, so that a failing close is seen: false with errno set.
    bool close();

private:
    int m_fd;
};

} // namespace vl
