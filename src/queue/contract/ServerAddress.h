// A mail server as the account names it, "host" or "host:port", an IPv6 address in brackets
// ("[::1]:587"). The account keeps the text as typed; the queue program splits it when it
// connects, so a stored name without a port keeps meaning the protocol's standard port.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct ServerAddress {
  std::string host;  // without brackets
  int port = 0;      // 0: none given
};

// The host and port of text; nullopt with the reason in words (why) for a port that is not a
// number from 1 to 65535, an empty host or an unclosed bracket. An address with more than
// one colon and no brackets is taken as a bare IPv6 address without a port.
std::optional<ServerAddress> ParseServerAddress(std::string_view text, std::string* why = nullptr);

// The host and port to connect to: the given port, else the standard one. Text that does not
// parse is taken whole as the host, so that the connection fails naming it.
ServerAddress ServerEndpoint(std::string_view text, int standardPort);

// The address as texts name it: "host:port", an IPv6 address in brackets ("[::1]:143").
std::string ServerAddressText(const ServerAddress& address);

// Why a connection was refused for the server's certificate, and what the person can do. smtp:
// the outgoing server's settings, else the incoming one's; where: ServerAddressText;
// untrustedAuthority: no trust anchor vouches for the certificate (self-signed, or signed by an
// authority of the server's own); why: the TLS library's words.
std::string CertificateRefusalText(bool smtp, std::string_view where, bool untrustedAuthority, std::string_view why);

// Why a connection whose settings ask for STARTTLS was not made: the server offers none. smtp:
// the outgoing server's settings, else the incoming one's; security: the setting's word as set
// ("TLS", or "SSL" on SMTP's port 25, which asks for STARTTLS too).
std::string NoStartTlsText(bool smtp, std::string_view security);
