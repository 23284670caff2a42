// Plugging virtual PIV cards in: the vpcd link to a real pcscd, the private pcscd itself, and
// the in-process stack.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/process.h"
#include "support/virtual_piv_card.h"

// Gets virtual cards into readers in two ways. On the real route an insert connects to the vpcd
// port and starts a thread that carries length-prefixed messages between the driver and the card,
// while one pcscd shared by the whole test process reports arrivals and departures that the token
// class waits for. On the in-process route a connection hands its APDU straight to the card, and a
// generation number in each reader tells it when its card has gone. There, reader state is guarded
// by the stack's mutex, which is released before a card is called.
extern char** environ;

namespace ca_service::testing {
namespace {

using Clock = std::chrono::steady_clock;
// Used twice: checked for readability before anything starts, then written as LIBPATH into the
// reader configuration.
constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

// vpcd writes the length and the message in two small writes, so the message waits for our
// ACK of the length (Nagle on its side): the ACK must go out at once, before every read.
bool read_all(int fd, std::uint8_t* data, std::size_t size) {
  const int one = 1;
  // TCP may deliver a message in pieces, so the loop goes on until size bytes are in. A size of 0
  // succeeds without touching the socket.
  while (size > 0) {
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    const ssize_t n = ::recv(fd, data, size, 0);
    // A result of 0 means that the driver closed the connection or that pull() shut it down.
    // serve() takes both, and errors, as its sign to end.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
    // would end the whole test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Tries a real bind on port and port + 1, since one vpcd entry listens on both. The probe sockets
// are closed again at once so that pcscd can bind the ports itself.
bool port_pair_free(int port) {
  for (int p : {port, port + 1}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(p));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);  // vpcd binds all interfaces
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// ---- VpcdCardLink ----

VpcdCardLink::VpcdCardLink(std::shared_ptr<VirtualPivCard> card, int port)
    : card_(std::move(card)), port_(port) {}

// The serving thread uses this object, and destroying a std::thread that is still joinable ends
// the process, so the link has to be pulled first.
VpcdCardLink::~VpcdCardLink() { pull(); }

void VpcdCardLink::insert() {
  // A second insert does nothing. Going on would assign a new thread over a running one, which
  // calls std::terminate.
  if (fd_ >= 0) return;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "connect to vpcd");
  }
  // Without these every APDU waits for a delayed ACK (~40 ms each way).
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  // Must come before the thread starts, so that the first APDU meets a card without a session left
  // from earlier use.
  card_->reset();
  fd_ = fd;
  // The thread gets its own copy of the descriptor and so never reads fd_, which has no lock.
  thread_ = std::thread([this, fd] { serve(fd); });
}

void VpcdCardLink::pull() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown above wakes a recv() blocked in serve(), which then returns and lets the join
  // finish. The descriptor is closed only after that, since its number could otherwise be reused
  // while the thread still reads from it.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  fd_ = -1;
  card_->reset();
}

// Runs on the link's thread until a read or write fails. It does not close the descriptor on
// return; that stays with pull().
void VpcdCardLink::serve(int fd) {
  for (;;) {
    std::uint8_t header[2];
    if (!read_all(fd, header, 2)) return;
    // The high byte comes first: the header 01 05 gives 1 * 256 + 5 = 261 bytes.
    const std::size_t length = (std::size_t{header[0]} << 8) | header[1];
    Bytes message(length);
    if (!read_all(fd, message.data(), length)) return;
    Bytes answer;
    // One byte cannot be a command APDU, whose header alone takes four bytes, so the length is
    // enough to tell control messages apart.
    if (length == 1) {
      // Control messages: 0 power off, 1 power on, 2 reset, 4 ATR request.
      switch (message[0]) {
        case 0:
        case 1:
        // The continue belongs to the for loop and skips the reply below: power and reset messages
        // get no answer, the ATR request does.
        case 2: card_->reset(); continue;
        case 4: answer = card_->atr(); break;
        default: continue;
      }
    } else {
      answer = card_->process(message);
    }
    // Same framing as on input: an answer of 258 bytes starts with 01 02. Length and answer share
    // one buffer so that they are sent together.
    Bytes framed = {static_cast<std::uint8_t>(answer.size() >> 8), static_cast<std::uint8_t>(answer.size())};
    framed.insert(framed.end(), answer.begin(), answer.end());
    if (!write_all(fd, framed.data(), framed.size())) return;
  }
}

// ---- PcscdFixture ----

PcscdFixture& PcscdFixture::instance() {
  // Built on the first call and kept until process exit. If the constructor throws, the static
  // stays uninitialised and the next call tries again.
  static PcscdFixture fixture;
  return fixture;
}

PcscdFixture::PcscdFixture() {
  if (::access("/usr/sbin/pcscd", X_OK) != 0) {
    throw std::runtime_error("pcscd is not installed (/usr/sbin/pcscd): run scripts/install-deps.sh");
  }
  if (::access(kVpcdDriver, R_OK) != 0) {
    throw std::runtime_error("the vpcd reader driver is not installed (vsmartcard-vpcd): run scripts/install-deps.sh");
  }
  // mkdtemp() writes the chosen name over the X characters, so this has to be a writable array.
  char pattern[] = "/tmp/ca_pcscd_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  dir_ = pattern;
  std::filesystem::create_directory(dir_ + "/readers");

  // One vpcd entry gives two readers on consecutive ports. (The driver keeps its connections
  // per slot number, not per entry, so a second entry would take over the first one's slots.)
  for (const char* name : {"A"}) {
    int port = 0;
    // Port 0 stands for "none found yet". The search gives up after 50 candidates.
    for (int tries = 0; tries < 50 && port == 0; ++tries) {
      const int candidate = free_tcp_port();
      if (candidate < 65000 && port_pair_free(candidate)) {
        bool clash = false;
        // Both ports of the new pair are compared with those already given out. If 5000 and 5001
        // were taken, 4999 would clash through its second port, and 5000 and 5001 through their
        // first.
        for (const auto& r : readers_) clash = clash || r.second == candidate || r.second == candidate + 1;
        if (!clash) port = candidate;
      }
    }
    if (port == 0) throw std::runtime_error("no free port pair for vpcd");
    // The stream is closed at the end of each loop round, so the file is complete before pcscd
    // starts and reads it.
    std::ofstream conf(dir_ + "/readers/vpcd" + name);
    conf << "FRIENDLYNAME \"Yubico YubiKey vpcd " << name << "\"\n"
         << "DEVICENAME   /dev/null:" << port << "\n"
         << "LIBPATH      " << kVpcdDriver << "\n"
         << "CHANNELID    " << port << "\n";
    // These have to match the names pcscd builds from FRIENDLYNAME, because the start-up loop
    // below searches for them literally. The last number tells the two slots apart: 00 is on port,
    // 01 on port + 1.
    readers_.push_back({std::string("Yubico YubiKey vpcd ") + name + " 00 00", port});
    readers_.push_back({std::string("Yubico YubiKey vpcd ") + name + " 00 01", port + 1});
  }

  // pcscd takes its listening socket from us (systemd socket activation), so it never touches
  // the system-wide socket and several test processes can each run their own.
  const std::string socket_path = dir_ + "/pcscd.comm";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path is 31 characters long, well within sun_path. A much longer directory name would be
  // cut off here without an error.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  // Listening starts before pcscd exists, so early clients queue in the backlog instead of being
  // refused.
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock, 64) != 0) {
    throw std::system_error(errno, std::generic_category(), "pcscd socket");
  }
  ::setenv("PCSCLITE_CSOCK_NAME", socket_path.c_str(), 1);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Socket activation hands over descriptors from number 3 upwards. The copy made here survives
  // the exec, while the original is close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, sock, 3);
  const std::string log_path = dir_ + "/pcscd.log";
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in order, so stdout must already point to the log when stderr is made a copy
  // of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // LISTEN_PID must name the process that takes the socket. $$ is the shell's pid, and exec keeps
  // it for pcscd. "$0" is the first argument after the script, here the readers directory, so the
  // path needs no quoting inside the script.
  const std::string script = "LISTEN_PID=$$ LISTEN_FDS=1 exec /usr/sbin/pcscd --foreground --info -c \"$0\"";
  const std::string readers_dir = dir_ + "/readers";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), readers_dir.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(sock);
  // posix_spawn() returns the error number instead of setting errno.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "spawn pcscd");
  pid_ = pid;

  // Ready when every reader is listed.
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  // Each round asks for the reader list, then checks that pcscd still runs, then the deadline, so
  // a crash at start is reported at once with its log instead of after 15 seconds.
  for (;;) {
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) == SCARD_S_SUCCESS) {
      DWORD len = 0;
      // With a null buffer the call only reports the length needed; the second call fetches the
      // names.
      const LONG lr = SCardListReaders(ctx, nullptr, nullptr, &len);
      SCardReleaseContext(ctx);
      if (lr == SCARD_S_SUCCESS) {
        // Compare against the names pcscd really gave.
        SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
        std::string buffer(len, '\0');
        SCardListReaders(ctx, nullptr, buffer.data(), &len);
        SCardReleaseContext(ctx);
        int found = 0;
        // The names come back in one buffer separated by NUL bytes. std::string::find searches
        // past them, where a C string search would stop after the first name.
        for (const auto& r : readers_) found += buffer.find(r.first) != std::string::npos ? 1 : 0;
        if (found == reader_count()) break;
      }
    }
    int status = 0;
    // WNOHANG gives 0 while pcscd runs. Once its pid is returned the process is reaped and the
    // number may be reused, so pid_ is cleared.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("pcscd exited at start:\n" + log());
    }
    if (Clock::now() > deadline) throw std::runtime_error("pcscd did not list its readers:\n" + log());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PcscdFixture::~PcscdFixture() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Allows 100 * 20 ms, about two seconds, for an orderly exit before SIGKILL.
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool PcscdFixture::wait_for_card(int index, bool present, int timeout_ms) const {
  SCARDCONTEXT ctx = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return false;
  SCARD_READERSTATE state{};
  state.szReader = reader_name(index).c_str();
  // UNAWARE makes the first call return at once with the present state, so a card that is already
  // there, or already gone, is noticed without any change.
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  bool reached = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The remaining time is clamped at 0 because a negative value would become a huge unsigned
    // wait.
    const LONG rv = SCardGetStatusChange(ctx, static_cast<DWORD>(std::max<long long>(left, 0)), &state, 1);
    if (rv == SCARD_S_SUCCESS || rv == SCARD_E_TIMEOUT) {
      const bool has_card = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
      if (has_card == present) {
        reached = true;
        break;
      }
      // Passing back the state just seen makes the next call block until something differs from
      // it. Left at UNAWARE, the loop would spin.
      state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    }
    // Tested after the state, so even a time-out of 0 gets one look at the reader.
    if (left <= 0 || (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT)) break;
  }
  SCardReleaseContext(ctx);
  return reached;
}

// Reads the file anew each time, so the text goes as far as pcscd has written. An unreadable file
// gives an empty string.
std::string PcscdFixture::log() const {
  std::ifstream in(dir_ + "/pcscd.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- VirtualToken ----

VirtualToken::VirtualToken(int reader_index, std::shared_ptr<VirtualPivCard> card)
    : index_(reader_index), link_(std::move(card), PcscdFixture::instance().port(reader_index)) {
  // If this throws, the token's destructor does not run, but the one of link_ does and closes the
  // connection.
  insert();
}

VirtualToken::~VirtualToken() {
  // pull() throws when pcscd is too slow to notice, and an exception leaving a destructor would
  // end the process.
  try {
    pull();
  } catch (...) {
  }
}

void VirtualToken::insert() {
  link_.insert();
  if (!PcscdFixture::instance().wait_for_card(index_, true)) {
    throw std::runtime_error("pcscd did not see the virtual card arrive in " + reader() + "\n" + PcscdFixture::instance().log());
  }
}

void VirtualToken::pull() {
  // A token that was already pulled returns here, so the destructor can follow an explicit pull().
  if (!link_.inserted()) return;
  link_.pull();
  if (!PcscdFixture::instance().wait_for_card(index_, false)) {
    throw std::runtime_error("pcscd did not see the virtual card leave " + reader());
  }
}

const std::string& VirtualToken::reader() const { return PcscdFixture::instance().reader_name(index_); }

// ---- InProcessCardStack ----

struct InProcessCardStack::Reader {
  std::string name;
  std::shared_ptr<VirtualPivCard> card;
  // Putting a card into a known reader raises it as well. A connection made at 0 sees 1 after a
  // pull and 2 after the next insert, so it stays dead although a card is present again.
  std::uint64_t generation = 0;  // changes whenever the card is pulled
  int open = 0;
  bool exclusive = false;
};

class InProcessCardStack::Connection final : public piv::CardConnection {
 public:
  Connection(InProcessCardStack& stack, std::shared_ptr<Reader> reader, bool exclusive)
      : stack_(stack), reader_(std::move(reader)), generation_(reader_->generation), exclusive_(exclusive) {}
  ~Connection() override {
    std::shared_ptr<VirtualPivCard> card;
    {
      std::lock_guard guard(stack_.mutex_);
      // Done even if the card has gone: until it is destroyed, a connection to a pulled card still
      // counts as open and still holds its exclusive claim.
      --reader_->open;
      if (exclusive_) reader_->exclusive = false;
      if (reader_->generation == generation_) card = reader_->card;
    }
    // Outside the block above, so the card's lock is never taken while the stack's is held. A card
    // inserted since then has another generation and is left alone.
    if (card && exclusive_) card->reset();  // as SCARD_RESET_CARD; shared ones leave the card
  }
  Bytes transmit(ByteView apdu) override {
    std::shared_ptr<VirtualPivCard> card;
    {
      std::lock_guard guard(stack_.mutex_);
      if (stack_.service_down_) throw piv::CardServiceUnavailable("service stopped");
      if (reader_->generation != generation_ || !reader_->card) throw piv::CardAbsent("card removed");
      // The copied pointer keeps the card alive if it is pulled during the call; that APDU still
      // runs to its end.
      card = reader_->card;
    }
    return card->process(apdu);
  }

 private:
  // A plain reference, so the stack must outlive its connections.
  InProcessCardStack& stack_;
  // Must stay declared before generation_, which is initialised from it; members are initialised
  // in declaration order.
  std::shared_ptr<Reader> reader_;
  std::uint64_t generation_;
  bool exclusive_;
};

void InProcessCardStack::insert(const std::string& reader, std::shared_ptr<VirtualPivCard> card) {
  // The session is cleared before the card becomes reachable through the reader. The card must not
  // be null.
  card->reset();
  std::lock_guard guard(mutex_);
  for (auto& r : readers_) {
    if (r->name == reader) {
      ++r->generation;
      r->card = std::move(card);
      return;
    }
  }
  // A reader comes into being with its first card and stays in the list after a pull.
  auto r = std::make_shared<Reader>();
  r->name = reader;
  r->card = std::move(card);
  readers_.push_back(std::move(r));
}

void InProcessCardStack::pull(const std::string& reader) {
  std::lock_guard guard(mutex_);
  for (auto& r : readers_) {
    if (r->name == reader) {
      ++r->generation;
      // This empties the shared_ptr and does not reset the card, whose session is cleared when it
      // is next inserted. An unknown reader name is ignored.
      r->card.reset();
    }
  }
}

void InProcessCardStack::set_service_down(bool down) {
  std::lock_guard guard(mutex_);
  // Also felt by open connections: transmit() throws while this is set and works again once it is
  // cleared.
  service_down_ = down;
}

int InProcessCardStack::connects() const {
  std::lock_guard guard(mutex_);
  return connects_;
}

std::vector<std::string> InProcessCardStack::list_readers() {
  std::lock_guard guard(mutex_);
  if (service_down_) throw piv::CardServiceUnavailable("service stopped");
  std::vector<std::string> names;
  // Empty readers are listed too.
  for (const auto& r : readers_) names.push_back(r->name);
  return names;
}

std::unique_ptr<piv::CardConnection> InProcessCardStack::connect(const std::string& reader, piv::ShareMode mode) {
  std::lock_guard guard(mutex_);
  if (service_down_) throw piv::CardServiceUnavailable("service stopped");
  for (auto& r : readers_) {
    if (r->name != reader) continue;
    if (!r->card) throw piv::CardAbsent("no card in " + reader);
    const bool exclusive = mode == piv::ShareMode::EXCLUSIVE;
    // With two shared connections open, a third shared one is accepted and an exclusive one
    // refused. While an exclusive one is open, both kinds are refused.
    if (r->exclusive || (exclusive && r->open > 0)) throw piv::CardBusy("card held exclusively");
    // Reached only by successful connects; refused attempts are not counted.
    ++connects_;
    ++r->open;
    r->exclusive = exclusive;
    // Built under the lock, so the generation it stores belongs to the card just checked.
    return std::make_unique<Connection>(*this, r, exclusive);
  }
  throw piv::CardAbsent("unknown reader " + reader);
}

}  // namespace ca_service::testing
