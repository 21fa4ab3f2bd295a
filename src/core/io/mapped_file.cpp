/*
 * Opens regular files read-only and maps them whole into memory. open_regular supplies the
 * descriptor; MappedFile::open maps the file and keeps that descriptor; each MappedFile releases
 * both in its destructor or when moved over, calling file_opened and file_closed in pairs. The
 * kept descriptor lets check_intact compare the file's current size with the mapped one, and lets
 * copy_out read through pread. will_need and done_with pass page-aligned madvise hints over ranges
 * of the map.
 */
#include "core/io/mapped_file.hpp"

#include "core/memory.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wrf {

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Result<int> open_regular(const std::string& path) {
    // A NUL inside the string would make c_str() name a shorter path, so such paths are refused.
    if (path.find('\0') != std::string::npos) return WrfError::netcdf("embedded null character in path");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return WrfError::netcdf(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return WrfError::netcdf(os_error_text(e));
    }
    // A directory can be opened read-only, so it is caught here and reported with the system's
    // EISDIR text.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return WrfError::netcdf(os_error_text(EISDIR));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return WrfError::netcdf(path + " is not a regular file");
    }
    return fd;
}

Result<MappedFile> MappedFile::open(const std::string& path) {
    WRF_TRY(int fd, open_regular(path));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return WrfError::netcdf(os_error_text(e));
    }
    MappedFile m;
    // The descriptor is stored before mmap, so if mapping fails, m's destructor closes it and
    // calls file_closed, balancing file_opened.
    m.fd_ = fd;
    file_opened();
    m.size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a zero length, so an empty file keeps data_ null and size_ 0.
    if (m.size_ > 0) {
        void* p = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) return WrfError::netcdf(os_error_text(errno));
        m.data_ = static_cast<const std::uint8_t*>(p);
    }
    return m;
}

Status MappedFile::check_intact() const {
    // A default-constructed or moved-from object has no descriptor and nothing to check.
    if (fd_ < 0) return {};
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return WrfError::netcdf(os_error_text(errno));
    // Only shrinking is an error; bytes appended after opening lie beyond the mapped size.
    if (static_cast<std::uint64_t>(st.st_size) < size_)
        return WrfError::netcdf("file truncated after it was opened: it now has " + std::to_string(st.st_size) +
                                " bytes, " + std::to_string(size_) + " were mapped");
    return {};
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
    if (this != &o) {
        // This object's map and descriptor are released before the source's are taken. The source
        // is left empty, so its destructor does nothing. The move constructor runs this on an
        // object that starts empty.
        if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
        if (fd_ >= 0) close_fd();
        data_ = o.data_;
        size_ = o.size_;
        fd_ = o.fd_;
        o.data_ = nullptr;
        o.size_ = 0;
        o.fd_ = -1;
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    if (fd_ >= 0) close_fd();
}

void MappedFile::close_fd() {
    ::close(fd_);
    fd_ = -1;
    file_closed();
}

void MappedFile::will_need(std::uint64_t off, std::uint64_t len) const {
    if (!data_ || !contains(off, len) || len == 0) return;
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // madvise needs a page-aligned address, so the start is rounded down and the length grows by
    // the part cut off: with 4096-byte pages, off 5000 and len 100 give start 4096 and n 1004.
    std::uint64_t start = off / page * page;
    void* base = const_cast<std::uint8_t*>(data_) + start;
    const std::size_t n = static_cast<std::size_t>(off + len - start);
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
    // Map the whole range in one call: far cheaper than one page fault per 64 KiB as the
    // conversion walks it. Older kernels lack it; read-ahead is the fallback.
    if (::madvise(base, n, MADV_POPULATE_READ) != 0) ::madvise(base, n, MADV_WILLNEED);
}

void MappedFile::done_with(std::uint64_t off, std::uint64_t len) const {
    if (!data_ || !contains(off, len) || len == 0) return;
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t start = off / page * page;
    ::madvise(const_cast<std::uint8_t*>(data_) + start, static_cast<std::size_t>(off + len - start), MADV_DONTNEED);
}

Status MappedFile::copy_out(std::uint64_t off, std::uint64_t len, std::uint8_t* dst) const {
    if (!contains(off, len))
        return WrfError::netcdf("read of " + std::to_string(len) + " bytes at offset " + std::to_string(off) +
                                " runs past the end of the file (" + std::to_string(size_) + " bytes)");
    // Without a descriptor the bytes come from the map.
    if (fd_ < 0) {
        if (len) std::memcpy(dst, data_ + off, static_cast<std::size_t>(len));
        return {};
    }
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped. It
    // retries after EINTR, and zero bytes before len is reached means the file ended early.
    while (len > 0) {
        const ssize_t got = ::pread(fd_, dst, static_cast<std::size_t>(len), static_cast<off_t>(off));
        if (got < 0) {
            if (errno == EINTR) continue;
            return WrfError::netcdf(os_error_text(errno));
        }
        if (got == 0) return WrfError::netcdf("file truncated after it was opened: no bytes at offset " + std::to_string(off));
        dst += got;
        off += static_cast<std::uint64_t>(got);
        len -= static_cast<std::uint64_t>(got);
    }
    return {};
}

}  // namespace wrf
