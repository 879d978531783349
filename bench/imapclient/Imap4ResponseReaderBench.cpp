// Throughput of the IMAP response reader on a generated FETCH corpus held in memory, so that
// only parsing is measured. Reported as bytes per second (MB/s).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "imapclient/Imap4ResponseReader.h"

namespace {

struct Discard : Imap4ResponseOwner {
  std::size_t count = 0;
  void addResponse(std::unique_ptr<Imap4Response>) override { ++count; }
  std::int32_t ownerErrorCode() const override { return 0; }
};

// messages FETCH responses with flags, internal date, size, envelope, body structure and a
// literal body of about bodyBytes, then the tagged OK.
std::string makeCorpus(int messages, int bodyBytes) {
  std::mt19937 rng(42);
  std::string out;
  for (int i = 1; i <= messages; ++i) {
    std::string body;
    body += "From: Sender " + std::to_string(i) + " <s" + std::to_string(i) + "@example.org>\r\n";
    body += "Subject: Message number " + std::to_string(i) + "\r\n\r\n";
    while (static_cast<int>(body.size()) < bodyBytes) {
      std::string line(40 + rng() % 30, 'a' + static_cast<char>(rng() % 26));
      body += line + "\r\n";
    }
    out += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(1000 + i) +
           " FLAGS (\\Seen $Label" + std::to_string(i % 5) + ")" +
           " INTERNALDATE \"12-Dec-2026 10:00:" + std::to_string(10 + i % 50) + " +0100\"" +
           " RFC822.SIZE " + std::to_string(body.size()) +
           " ENVELOPE (\"Sat, 12 Dec 2026 10:00:00 +0100\" \"Message number " +
           std::to_string(i) + "\" ((\"Sender\" NIL \"s" + std::to_string(i) +
           "\" \"example.org\")) NIL NIL ((NIL NIL \"to\" \"example.org\")) NIL NIL NIL \"<m" +
           std::to_string(i) + "@example.org>\")" +
           " BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" " +
           std::to_string(body.size()) + " 40 NIL NIL NIL)" + " RFC822 {" +
           std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
  }
  out += "9 OK Completed\r\n";
  return out;
}

void run(benchmark::State& state, const std::string& corpus) {
  for (auto _ : state) {
    Discard sink;
    Imap4ResponseReader reader;
    reader.setOwner(&sink);
    Imap4MemorySource source(corpus);
    if (reader.readResponses(source) != 0) state.SkipWithError("corpus did not parse");
    benchmark::DoNotOptimize(sink.count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus.size()));
}

void BM_FetchWithBodies(benchmark::State& state) {
  static const std::string corpus = makeCorpus(2000, 4000);  // about 9 MB
  run(state, corpus);
}

void BM_FetchHeadersOnly(benchmark::State& state) {
  static const std::string corpus = makeCorpus(20000, 0);  // metadata only
  run(state, corpus);
}

}  // namespace

BENCHMARK(BM_FetchWithBodies)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchHeadersOnly)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
