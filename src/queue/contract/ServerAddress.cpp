/*
 * Parses account server addresses and builds the texts shown when a connection fails.
 * ParseServerAddress accepts the bracketed and colon forms and reports each refusal through
 * Refuse. ServerEndpoint falls back on the whole text as the host, and ServerAddressText writes an
 * address back, bracketing hosts that hold a colon. NoStartTlsText and CertificateRefusalText
 * build sentences naming the smtp or imap setting that would change the outcome.
 */
#include "queue/contract/ServerAddress.h"

namespace {

std::optional<ServerAddress> Refuse(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return std::nullopt;
}

}  // namespace

std::optional<ServerAddress> ParseServerAddress(std::string_view text, std::string* why) {
  ServerAddress out;
  std::string_view port;
  bool hasPort = false;
  // A bracketed host ends at the first ']'. "[::1]:587" gives host "::1" and port text "587",
  // while "[::1]x" is refused.
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return Refuse(why, "the bracket after [ is not closed");
    out.host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Refuse(why, "after ] only :PORT may follow");
      port = rest.substr(1);
      hasPort = true;
    }
  } else {
    std::size_t colon = text.find(':');
    // Exactly one colon splits host from port, so "mail:143" gives "mail" and "143". "::1" has a
    // second colon and stays whole as the host.
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
      out.host = text.substr(0, colon);
      port = text.substr(colon + 1);
      hasPort = true;
    } else {
      out.host = text;
    }
  }
  if (out.host.empty()) return Refuse(why, "the server's name is missing");
  if (hasPort) {
    int value = 0;
    // More than five digits is no port: they are not added up, so that no number overflows.
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) {
      if (!digits || c < '0' || c > '9') {
        digits = false;
        break;
      }
      // With at most five digits the value stays below 100000 and fits an int. "65536" is then
      // refused by the range check.
      value = value * 10 + (c - '0');
    }
    if (!digits || value < 1 || value > 65535)
      return Refuse(why, "the port \"" + std::string(port) + "\" is not a number from 1 to 65535");
    out.port = value;
  }
  return out;
}

ServerAddress ServerEndpoint(std::string_view text, int standardPort) {
  std::optional<ServerAddress> parsed = ParseServerAddress(text);
  // Unparsed text becomes the host with port 0, which then takes the standard port. For example
  // "a:99999" with 993 gives host "a:99999" and port 993.
  ServerAddress out = parsed ? *parsed : ServerAddress{std::string(text), 0};
  if (out.port == 0) out.port = standardPort;
  return out;
}

std::string NoStartTlsText(bool smtp, std::string_view security) {
  const std::string setting = smtp ? "smtp-security" : "imap-security";
  return "the server offers no STARTTLS, and " + setting + " " + std::string(security) + " requires it; set " +
         setting + " None to " + (smtp ? "send" : "connect") + " without encryption, or SSL for port " +
         (smtp ? "465" : "993");
}

std::string ServerAddressText(const ServerAddress& address) {
  // A colon left in the host marks an IPv6 address, which needs brackets to keep the port apart.
  const bool v6 = address.host.find(':') != std::string::npos;
  return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

std::string CertificateRefusalText(bool smtp, std::string_view where, bool untrustedAuthority, std::string_view why) {
  // The library marks its certificate texts with a leading '*'; a sentence's middle has no capital.
  std::string cause(why.substr(!why.empty() && why.front() == '*' ? 1 : 0));
  if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z') cause[0] = static_cast<char>(cause[0] - 'A' + 'a');
  std::string text = "the certificate of " + std::string(where) + " is not " + (untrustedAuthority ? "trusted" : "accepted");
  if (!cause.empty()) text += " (" + cause + ")";
  // Only an untrusted authority gets advice; any other refusal ends after its cause.
  if (!untrustedAuthority) return text;
  // The queue program makes the connections, with the environment the session bus gave it.
  return text + ": name the file of its certificate authority (PEM) in SSL_CERT_FILE where the queue program dravix "
                "starts (dbus-update-activation-environment SSL_CERT_FILE hands it to the session bus, which starts "
                "dravix), or set " + (smtp ? "smtp-validate" : "imap-validate") + " no to " +
         (smtp ? "send" : "connect") + " without checking the certificate";
}
