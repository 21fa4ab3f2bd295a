#include "core/io/mapped_file.hpp"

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

Result<MappedFile> MappedFile::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return WrfError::netcdf(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return WrfError::netcdf(os_error_text(e));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return WrfError::netcdf(os_error_text(EISDIR));
    }
    MappedFile m;
    m.size_ = static_cast<std::size_t>(st.st_size);
    if (m.size_ > 0) {
        void* p = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            int e = errno;
            ::close(fd);
            return WrfError::netcdf(os_error_text(e));
        }
        m.data_ = static_cast<const std::uint8_t*>(p);
    }
    ::close(fd);
    return m;
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
    if (this != &o) {
        if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
        data_ = o.data_;
        size_ = o.size_;
        o.data_ = nullptr;
        o.size_ = 0;
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

void MappedFile::will_need(std::uint64_t off, std::uint64_t len) const {
    if (!data_ || !contains(off, len) || len == 0) return;
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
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

}  // namespace wrf
