// The GMime road of the operations that also have a road of their own (plain_fields.h and
// the codecs in mimepp.cpp). The public operations take these for whatever is not plain;
// tests hold the two roads against each other on random input.
#pragma once

#include "mail/mimepp.h"

#include <string>
#include <string_view>
#include <vector>

namespace mimepp::gmime {

std::vector<AddressEntry> parseAddressList(std::string_view text);
std::string encodeMailboxList(const std::vector<Mailbox>& list);
std::string decodeHeaderText(std::string_view raw, std::string& charset);
std::string encodeHeaderText(std::string_view text, const std::string& charset);
std::string encodeMediaType(const MediaType& type);
std::string encodeDisposition(const DispositionType& type);
bool parseDate(std::string_view text, DateTime& out);
String decode(std::string_view data, int transferEncoding);
// GMime's step decoder run over the pieces in turn.
String decodePieces(const std::vector<std::string_view>& pieces, int transferEncoding);
String encodeBase64(std::string_view data);

}  // namespace mimepp::gmime
