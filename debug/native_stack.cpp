// native_stack: capturing the emulator thread's host stack from the watchdog thread, and naming
// its frames. The capture handler only calls backtrace(), preloaded at preparation so that its
// first use does not load the unwinder inside a signal handler. Symbol tables are read once, on
// the watchdog thread, and kept for the run; the capture buffer is guarded by an atomic hand-off.
#include "debug/native_stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The buffers have 8 more slots than this, room for the handler and trampoline frames that are cut
// from the front of the walk.
constexpr int kMaxFrames = 128;

// The state field hands the buffer over: the asking thread sets 1, the handler fills frames and
// count and sets 2, and the asking thread copies them and returns to 0.
struct CaptureState {
    pthread_t main;
    pid_t main_tid;
    bool prepared;
    int signal;
    std::atomic<int> state;        // 0 idle, 1 asked, 2 answered
    uintptr_t frames[kMaxFrames + 8];
    int count;
    uintptr_t interrupted_ip;
};

CaptureState s = {};
std::mutex s_capture_mutex; // one capture at a time

struct Symbol {
    uintptr_t addr;
    uint64_t size;
    std::string name;
};

struct SymbolTable {
    bool loaded = false;
    uintptr_t bias = 0;
    std::string path;
    std::vector<Symbol> symbols; // sorted by address
};

// Created by the first symbol lookup. No lock guards it, so lookups must stay on one thread.
SymbolTable *s_exe_symbols = nullptr;

void capture_handler(int, siginfo_t *, void *context)
{
    // A signal that arrives when nobody is asking, such as one delivered after the wait timed out,
    // leaves the buffer alone.
    if (s.state.load(std::memory_order_acquire) != 1)
        return;
    const auto *uc = static_cast<const ucontext_t *>(context);
    // The program counter at the moment of interruption, taken from the x86-64 register set the
    // kernel saved.
    s.interrupted_ip = uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
    void *raw[kMaxFrames + 8];
    const int n = backtrace(raw, kMaxFrames + 8);
    // The frames of this handler and the signal trampoline come first; the walk of interest starts
    // at the interrupted instruction.
    int start = 0;
    // With raw holding handler, trampoline, ip, caller, start becomes 2 and the result is ip,
    // caller. If the address is not found, start stays 0 and the whole walk is kept.
    for (int i = 0; i < n; ++i)
        if (uintptr_t(raw[i]) == s.interrupted_ip) {
            start = i;
            break;
        }
    int count = 0;
    for (int i = start; i < n && count < kMaxFrames; ++i)
        s.frames[count++] = uintptr_t(raw[i]);
    s.count = count;
    // The release store comes last, so a thread that reads 2 with acquire also sees the frames and
    // the count.
    s.state.store(2, std::memory_order_release);
}

// The main program is the entry with an empty name. Its load address is stored and the nonzero
// return ends the iteration.
int find_exe(dl_phdr_info *info, size_t, void *data)
{
    if (info->dlpi_name && info->dlpi_name[0])
        return 0;
    *static_cast<uintptr_t *>(data) = info->dlpi_addr;
    return 1;
}

// A short read counts as failure, so callers never use a partly filled buffer.
bool read_at(int fd, uint64_t off, void *out, size_t n) { return pread(fd, out, n, off_t(off)) == ssize_t(n); }

// The program's .symtab (falling back to .dynsym) as sorted function ranges.
void load_exe_symbols(SymbolTable &t)
{
    t.loaded = true;
    dl_iterate_phdr(find_exe, &t.bias);
    char path[1024];
    // One byte is held back because readlink does not terminate the text.
    const ssize_t len = readlink("/proc/self/exe", path, sizeof path - 1);
    if (len <= 0)
        return;
    path[len] = 0;
    t.path = path;
    // Opened through /proc and not by the path just read, so it is the running program even if the
    // file was since renamed or replaced.
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    Elf64_Ehdr eh;
    // The headers are read straight into 64-bit structures, so class and entry size must match.
    // The section limit bounds the allocation below.
    if (!read_at(fd, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum > 4096) {
        close(fd);
        return;
    }
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (!read_at(fd, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) {
        close(fd);
        return;
    }
    // The dynamic symbols are tried only if the full table yielded no function, as in a stripped
    // program.
    for (uint32_t want : {uint32_t(SHT_SYMTAB), uint32_t(SHT_DYNSYM)}) {
        for (const Elf64_Shdr &sh : sections) {
            if (sh.sh_type != want || sh.sh_link >= sections.size() || sh.sh_entsize != sizeof(Elf64_Sym))
                continue;
            // For a symbol table, sh_link is the index of its string table; the check above keeps
            // it inside the vector.
            const Elf64_Shdr &str = sections[sh.sh_link];
            // Bounded by sane sizes: a symbol table of a few hundred MiB is not read.
            if (sh.sh_size > (size_t(256) << 20) || str.sh_size > (size_t(256) << 20))
                continue;
            std::vector<Elf64_Sym> syms(sh.sh_size / sizeof(Elf64_Sym));
            // The extra zero byte ends the last name even if the table itself does not.
            std::vector<char> names(str.sh_size + 1, 0);
            if (!read_at(fd, sh.sh_offset, syms.data(), syms.size() * sizeof(Elf64_Sym)) ||
                !read_at(fd, str.sh_offset, names.data(), str.sh_size))
                continue;
            for (const Elf64_Sym &sym : syms) {
                // A zero value marks a function that is imported and not defined here, which has
                // no address to match.
                if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || !sym.st_value || sym.st_name >= str.sh_size)
                    continue;
                // File addresses become run-time ones: 0x1200 with a load address of
                // 0x555555554000 gives 0x555555555200.
                t.symbols.push_back(Symbol{uintptr_t(sym.st_value) + t.bias, sym.st_size, &names[sym.st_name]});
            }
        }
        if (!t.symbols.empty())
            break;
    }
    close(fd);
    // native_stack_symbol does a binary search and needs this order.
    std::sort(t.symbols.begin(), t.symbols.end(), [](const Symbol &a, const Symbol &b) { return a.addr < b.addr; });
}

// Names that do not demangle, such as those of C functions, are copied as they are. Long names are
// cut to fit and still terminated.
void copy_name(const char *raw, char *name, size_t size)
{
    int status = -1;
    char *demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::snprintf(name, size, "%s", status == 0 && demangled ? demangled : raw);
    std::free(demangled);
}

} // namespace

// Must be called on the thread whose stack is wanted, since it records the calling thread as the
// target.
void native_stack_prepare_main()
{
    if (s.prepared)
        return;
    void *warm[4];
    backtrace(warm, 4);
    s.main = pthread_self();
    s.main_tid = pid_t(syscall(SYS_gettid));
    s.signal = SIGRTMIN + 3;
    struct sigaction sa{};
    sa.sa_sigaction = capture_handler;
    // SA_ONSTACK uses the alternate signal stack if the thread has one, and SA_RESTART lets many
    // interrupted system calls continue instead of failing with EINTR.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    // Set only once the handler is installed: without one, the default action of a real-time
    // signal would end the process.
    if (sigaction(s.signal, &sa, nullptr) == 0)
        s.prepared = true;
}

// Returns the number of frames written, or 0 when not prepared, when called on the captured thread
// itself, or when no answer came.
int native_stack_capture_main(uintptr_t *frames, int max)
{
    if (!s.prepared || pid_t(syscall(SYS_gettid)) == s.main_tid)
        return 0;
    std::lock_guard<std::mutex> lock(s_capture_mutex);
    s.count = 0;
    s.state.store(1, std::memory_order_release);
    if (pthread_kill(s.main, s.signal) != 0) {
        s.state.store(0);
        return 0;
    }
    // Polls about every millisecond, up to 500 times, so a thread that does not respond holds the
    // caller for roughly half a second.
    for (int waited = 0; waited < 500 && s.state.load(std::memory_order_acquire) != 2; ++waited)
        usleep(1000);
    int expected = 2;
    // Succeeds only if the handler has answered. Otherwise the request is withdrawn, so a signal
    // delivered later finds 0 and does nothing.
    if (!s.state.compare_exchange_strong(expected, 0)) {
        s.state.store(0);
        return 0;
    }
    const int n = std::min(s.count, max);
    std::memcpy(frames, s.frames, size_t(n) * sizeof(uintptr_t));
    return n;
}

// The outputs are written only when it returns true. The first call also reads the symbol table,
// so it takes longer than later ones.
bool native_stack_symbol(uintptr_t addr, char *name, size_t name_size, uint64_t *displacement, char *module,
                         size_t module_size, uint64_t *rva)
{
    if (!s_exe_symbols) {
        s_exe_symbols = new SymbolTable;
        load_exe_symbols(*s_exe_symbols);
    }
    const SymbolTable &t = *s_exe_symbols;
    // Finds the first symbol above the address, so the one before it is the candidate. With
    // functions at 0x1000 (size 0x40) and 0x2000, address 0x1010 gives the first with displacement
    // 0x10, while 0x1050 lies past its end and goes on to dladdr.
    auto it = std::upper_bound(t.symbols.begin(), t.symbols.end(), addr,
                               [](uintptr_t a, const Symbol &sym) { return a < sym.addr; });
    if (it != t.symbols.begin()) {
        const Symbol &sym = *(it - 1);
        // A symbol without a size matches only its exact address.
        if (addr < sym.addr + (sym.size ? sym.size : 1)) {
            copy_name(sym.name.c_str(), name, name_size);
            *displacement = addr - sym.addr;
            std::snprintf(module, module_size, "%s", t.path.c_str());
            *rva = addr - t.bias;
            return true;
        }
    }
    // Covers shared libraries, whose functions are not in the program's table. No size is checked
    // here, so the name is that of the nearest exported symbol below the address.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(addr), &info) && info.dli_sname && info.dli_saddr) {
        copy_name(info.dli_sname, name, name_size);
        *displacement = addr - uintptr_t(info.dli_saddr);
        std::snprintf(module, module_size, "%s", info.dli_fname ? info.dli_fname : "");
        *rva = addr - uintptr_t(info.dli_fbase);
        return true;
    }
    return false;
}
