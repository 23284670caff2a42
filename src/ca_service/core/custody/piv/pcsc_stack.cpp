/*
 * Talks to smart cards through the operating system's PC/SC service. Listing readers uses a
 * context that ends with the call, while connecting hands its context to the connection object,
 * which then owns both the context and the card handle. Commands pass through transmit as raw
 * bytes, with the status bytes left at the end of the answer. Failing PC/SC codes become
 * exceptions in one place, so callers can tell a missing service, a missing card and a busy card
 * apart.
 */
#include "ca_service/core/custody/piv/pcsc_stack.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <fmt/format.h>

namespace ca_service::core::piv {
namespace {

[[noreturn]] void throw_pcsc(std::string_view what, LONG rv) {
  const std::string message = fmt::format("{}: {} (0x{:08X})", what, pcsc_stringify_error(rv),
                                          static_cast<unsigned long>(rv));
  switch (rv) {
    case SCARD_E_NO_SERVICE:
    case SCARD_E_SERVICE_STOPPED:
      throw CardServiceUnavailable(message, rv);
    case SCARD_E_NO_SMARTCARD:
    case SCARD_W_REMOVED_CARD:
    case SCARD_W_RESET_CARD:
    case SCARD_E_READER_UNAVAILABLE:
    case SCARD_E_UNKNOWN_READER:
    case SCARD_W_UNPOWERED_CARD:
    case SCARD_W_UNRESPONSIVE_CARD:
      throw CardAbsent(message, rv);
    case SCARD_E_SHARING_VIOLATION:
      throw CardBusy(message, rv);
    default:
      throw CardError(message, rv);
  }
}

// One PC/SC context, released on destruction.
class Context {
 public:
  Context() {
    const LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &handle_);
    if (rv != SCARD_S_SUCCESS) throw_pcsc("PC/SC context", rv);
  }
  // Runs only for an established context, because a throwing constructor leaves no object to
  // destroy.
  ~Context() { SCardReleaseContext(handle_); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  SCARDCONTEXT get() const { return handle_; }

 private:
  SCARDCONTEXT handle_ = 0;
};

class PcscConnection final : public CardConnection {
 public:
  PcscConnection(std::unique_ptr<Context> context, SCARDHANDLE card, DWORD protocol, DWORD disposition)
      : context_(std::move(context)), card_(card), protocol_(protocol), disposition_(disposition) {}
  // The body runs before the members are destroyed, so the card is disconnected while its context
  // still exists.
  ~PcscConnection() override { SCardDisconnect(card_, disposition_); }

  Bytes transmit(ByteView apdu) override {
    // Room for 65536 data bytes and the two status bytes; `length` goes in as the capacity and
    // comes back as the bytes received.
    Bytes response(65536 + 2);
    DWORD length = static_cast<DWORD>(response.size());
    const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    const LONG rv = SCardTransmit(card_, pci, apdu.data(), static_cast<DWORD>(apdu.size()),
                                  nullptr, response.data(), &length);
    if (rv != SCARD_S_SUCCESS) throw_pcsc("PC/SC transmit", rv);
    response.resize(length);
    return response;
  }

 private:
  std::unique_ptr<Context> context_;
  SCARDHANDLE card_;
  DWORD protocol_;
  DWORD disposition_;
};

}  // namespace

std::vector<std::string> PcscStack::list_readers() {
  Context context;
  DWORD length = 0;
  // A null buffer asks for the size only. The last reader may vanish before the second call, so
  // both calls treat "no readers" as an empty list.
  LONG rv = SCardListReaders(context.get(), nullptr, nullptr, &length);
  if (rv == SCARD_E_NO_READERS_AVAILABLE) return {};
  if (rv != SCARD_S_SUCCESS) throw_pcsc("PC/SC reader list", rv);
  std::string buffer(length, '\0');
  rv = SCardListReaders(context.get(), nullptr, buffer.data(), &length);
  if (rv == SCARD_E_NO_READERS_AVAILABLE) return {};
  if (rv != SCARD_S_SUCCESS) throw_pcsc("PC/SC reader list", rv);
  buffer.resize(length);
  // A multi-string: names separated by NUL, ended by an empty name.
  std::vector<std::string> readers;
  // For "A", NUL, "B", NUL, NUL the loop takes 0 to 1, then 2 to 3, and stops at 4, where the name
  // is empty.
  std::size_t start = 0;
  while (start < buffer.size()) {
    const std::size_t end = buffer.find('\0', start);
    const std::size_t stop = end == std::string::npos ? buffer.size() : end;
    if (stop == start) break;
    readers.emplace_back(buffer.substr(start, stop - start));
    start = stop + 1;
  }
  return readers;
}

std::unique_ptr<CardConnection> PcscStack::connect(const std::string& reader, ShareMode mode) {
  auto context = std::make_unique<Context>();
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  const LONG rv = SCardConnect(context->get(), reader.c_str(),
                               mode == ShareMode::EXCLUSIVE ? SCARD_SHARE_EXCLUSIVE
                                                            : SCARD_SHARE_SHARED,
                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  if (rv != SCARD_S_SUCCESS) throw_pcsc(fmt::format("PC/SC connect to '{}'", reader), rv);
  // Closing an exclusive connection resets the card, which drops a verified PIN; a shared one
  // leaves the card as it is for other users.
  return std::make_unique<PcscConnection>(std::move(context), card, protocol,
                                          mode == ShareMode::EXCLUSIVE ? SCARD_RESET_CARD : SCARD_LEAVE_CARD);
}

std::shared_ptr<SmartCardStack> pcsc_stack() {
  static const std::shared_ptr<SmartCardStack> stack = std::make_shared<PcscStack>();
  return stack;
}

}  // namespace ca_service::core::piv
