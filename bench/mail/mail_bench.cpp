// Parse + write of a generated corpus (10,000 messages of mixed shapes) through
// mail::Message, against GMime alone parsing and writing the same corpus. After the
// benchmarks, both passes run in turns and the ratio of the fastest of each is printed.
#include "mail/Message.h"
#include "mail/mimepp.h"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds random base64 text for `bytes` raw bytes, rounded up to whole 4-character groups. For
// example, 2000 bytes gives (2002 / 3) * 4 = 2668 characters. The text always ends with CRLF, so a
// boundary line placed after it starts on a line of its own.
std::string Base64Lines(std::mt19937& rng, size_t bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t chars = (bytes + 2) / 3 * 4;
  for (size_t i = 0; i < chars; ++i) {
    out.push_back(kAlphabet[rng() % 64]);
    // Adds CRLF after the 76th, 152nd and later characters, which gives 78-byte lines.
    if (i % 76 == 75) out += "\r\n";
  }
  return out + "\r\n";
}

// Picks n words from the twelve, some of which hold quoted-printable escapes. Every tenth word
// ends a line with CRLF and the others are followed by a space, so 80 words make 8 lines.
std::string Words(std::mt19937& rng, int n) {
  static const char* const kWords[] = {"meeting", "report", "Gr=FC=DFe", "tomorrow", "caf=E9", "project",
                                       "update",  "please", "review",     "K=F6ln",   "budget", "agenda"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    // The modulus must match the twelve entries of kWords.
    out += kWords[rng() % 12];
    out += (i % 10 == 9) ? "\r\n" : " ";
  }
  return out;
}

// Writes the header block common to all shapes: encoded-word From and Subject, a To with a quoted
// display name, and, when the draw is odd, a Cc holding a group. It ends without the blank line,
// so callers either append more headers or "\r\n" before the body. The Cc draw consumes one value,
// which shifts every later draw.
std::string Headers(std::mt19937& rng, int i, const char* contentType) {
  std::string h = "From: =?iso-8859-1?Q?J=F6rg_M=FCller?= <sender" + std::to_string(i) + "@example.org>\r\n";
  h += "To: alice@example.com, \"Bob B.\" <bob@example.com>\r\n";
  if (rng() % 2) h += "Cc: Team: carol@example.com, dave@example.com;\r\n";
  h += "Subject: =?iso-8859-1?Q?Gr=FC=DFe?= message " + std::to_string(i) + "\r\n";
  h += "Date: Thu, 6 Jul 2006 10:00:00 +0200\r\nMessage-ID: <m" + std::to_string(i) + "@example.org>\r\n";
  h += "MIME-Version: 1.0\r\nContent-Type: ";
  h += contentType;
  h += "\r\n";
  return h;
}

// Cycles through six message shapes by n % 6, so each shape makes up about a sixth of the corpus.
// The fixed seed gives the same corpus on every run.
std::vector<std::string> MakeCorpus(size_t count) {
  std::mt19937 rng(42);
  std::vector<std::string> corpus;
  corpus.reserve(count);
  for (size_t n = 0; n < count; ++n) {
    int i = static_cast<int>(n);
    std::string text;
    switch (n % 6) {
      case 0:
        text = Headers(rng, i, "text/plain; charset=ISO-8859-1") +
               "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + Words(rng, 80) + "\r\n";
        break;
      case 1:
        text = Headers(rng, i, "multipart/alternative; boundary=\"a\"") + "\r\n--a\r\n" +
               "Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
               Words(rng, 60) + "\r\n--a\r\nContent-Type: text/html; charset=ISO-8859-1\r\n" +
               "Content-Transfer-Encoding: quoted-printable\r\n\r\n<p>" + Words(rng, 60) + "</p>\r\n--a--\r\n";
        break;
      case 2:
        text = Headers(rng, i, "multipart/mixed; boundary=\"m\"") + "\r\n--m\r\nContent-Type: text/plain\r\n\r\n" +
               Words(rng, 40) + "\r\n--m\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n" +
               "Content-Disposition: attachment; filename=\"logo.png\"\r\n\r\n" + Base64Lines(rng, 2000 + rng() % 6000) +
               "--m\r\nContent-Type: application/pdf; name*=utf-8''R%C3%A9sum%C3%A9.pdf\r\n" +
               "Content-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(rng, 4000) + "--m--\r\n";
        break;
      case 3:
        text = Headers(rng, i, "multipart/signed; protocol=\"application/pgp-signature\"; boundary=\"s\"") +
               "\r\n--s\r\nContent-Type: text/plain\r\n\r\n" + Words(rng, 50) +
               "\r\n--s\r\nContent-Type: application/pgp-signature\r\n\r\n" + Base64Lines(rng, 300) + "--s--\r\n";
        break;
      case 4:
        text = Headers(rng, i, "message/rfc822") + "\r\nFrom: inner@example.com\r\nSubject: inner\r\n\r\n" +
               Words(rng, 50) + "\r\n";
        break;
      default:
        text = Headers(rng, i, "multipart/mixed; boundary=\"o\"") + "\r\n--o\r\n" +
               "Content-Type: multipart/alternative; boundary=\"i\"\r\n\r\n--i\r\nContent-Type: text/plain\r\n\r\n" +
               Words(rng, 30) + "\r\n--i\r\nContent-Type: text/html\r\n\r\n" + Words(rng, 30) + "\r\n--i--\r\n" +
               "\r\n--o\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: attachment; " +
               "filename*=utf-8''%C3%9Cbersicht.txt\r\n\r\n" + Words(rng, 20) + "\r\n--o--\r\n";
        break;
    }
    corpus.push_back(std::move(text));
  }
  return corpus;
}

// The corpus is built on the first call only, so its generation stays outside every timed loop.
// Both benchmarks and the paired ratio parse the same messages.
const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> corpus = MakeCorpus(10000);
  return corpus;
}

// Parses each message into a fresh mail::Message and writes it back to a string. bytes counts
// input text only and keeps growing across calls.
void MailPass(const std::vector<std::string>& corpus, size_t& bytes) {
  for (const auto& text : corpus) {
    mail::Message m;
    m.parseFrom(text);
    std::string out;
    m.serializeTo(out);
    bytes += text.size();
    benchmark::DoNotOptimize(out.data());
  }
}

// Runs g_mime_init once and builds options with DOS newlines, so GMime writes CRLF lines like the
// corpus and like the mail pass input. Every later call returns the same object.
GMimeFormatOptions* DosOptions() {
  static GMimeFormatOptions* options = [] {
    g_mime_init();
    GMimeFormatOptions* o = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(o, GMIME_NEWLINE_FORMAT_DOS);
    return o;
  }();
  return options;
}

// A message that GMime fails to construct is not written, but its bytes are still counted. The
// message is released before its parser and stream.
void GMimePass(const std::vector<std::string>& corpus, size_t& bytes) {
  GMimeFormatOptions* options = DosOptions();
  for (const auto& text : corpus) {
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    if (message) {
      char* out = g_mime_object_to_string(GMIME_OBJECT(message), options);
      benchmark::DoNotOptimize(out);
      g_free(out);
      g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    bytes += text.size();
  }
}

// bytes sums over all iterations, so SetBytesProcessed gets the total. The msgs/s counter is
// corpus size times iterations, and kIsRate divides it by the elapsed time.
void BM_MailMessage(benchmark::State& state) {
  const auto& corpus = Corpus();
  size_t bytes = 0;
  for (auto _ : state) MailPass(corpus, bytes);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(corpus.size()) * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

void BM_GMimeAlone(benchmark::State& state) {
  const auto& corpus = Corpus();
  size_t bytes = 0;
  for (auto _ : state) GMimePass(corpus, bytes);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(corpus.size()) * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

// A large attachment's base64 lines decoded a piece at a time, as a fetched body is.
void BM_Base64Pieces(benchmark::State& state) {
  // 24 << 20 = 25,165,824 raw bytes become 33,554,432 base64 characters, plus CRLF after each 76.
  // The text is built once from seed 7.
  static const std::string text = [] {
    std::mt19937 rng(7);
    return Base64Lines(rng, size_t{24} << 20);
  }();
  // A 64 KiB piece is not a multiple of the 78-byte line, so piece edges fall inside lines. The
  // last piece is shorter because substr clamps at the end.
  constexpr size_t kPiece = 64 * 1024;
  mimepp::String out;
  for (auto _ : state) {
    // Clearing out means each round holds only that round's decode.
    out.clear();
    mimepp::PieceDecoder decoder(mimepp::TransferEncodingCode::kBase64);
    for (size_t at = 0; at < text.size(); at += kPiece) decoder.step(std::string_view(text).substr(at, kPiece), out);
    decoder.finish(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * static_cast<int64_t>(state.iterations()));
}

// Registration order is run order. MinTime gives each benchmark at least 3 s, or 2 s for the
// base64 case.
BENCHMARK(BM_MailMessage)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Base64Pieces)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GMimeAlone)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The two passes taken in turns, so that a machine whose load changes while the benchmark
// runs weighs on both alike; the fastest pass of each counts.
void PrintPairedRatio(int rounds) {
  // Each round times GMime first, then mail::Message. A ratio above 1 means the mail pass was
  // slower.
  const auto& corpus = Corpus();
  double mail = 0, gmime = 0;
  size_t bytes = 0;
  auto time = [&](auto pass) {
    auto start = std::chrono::steady_clock::now();
    pass(corpus, bytes);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (int i = 0; i < rounds; ++i) {
    double g = time(GMimePass);
    double m = time(MailPass);
    // The first round seeds both minimums; later rounds keep the smaller time.
    gmime = i == 0 ? g : std::min(gmime, g);
    mail = i == 0 ? m : std::min(mail, m);
  }
  std::printf("corpus of %zu messages, fastest of %d alternating passes: mail::Message %.3f s, GMime alone %.3f s, "
              "ratio %.2f\n",
              corpus.size(), rounds, mail, gmime, mail / gmime);
}

}  // namespace

// Unknown arguments end the program with 1 before any run. The paired ratio of 15 rounds is
// printed after the registered benchmarks, even when a filter selected none.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintPairedRatio(15);
  return 0;
}
