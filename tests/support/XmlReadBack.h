// Documents read back by an independent XML parser, Python's xml.etree: what a test's own
// script finds in a document, and which elements of one document another no longer holds.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/TempDir.h"

namespace test_support {

// Python's xml.etree on a document: runs the script with the parsed root element as "root"
// (and that of a second document as "other") and returns what it printed (or the parser's
// complaint).
inline std::string Etree(const std::string& xml, const std::string& script, const std::string& second = "") {
  TempDir dir("xml-read-back-");
  std::ofstream(dir.file("doc.xml"), std::ios::binary) << xml;
  std::ofstream(dir.file("other.xml"), std::ios::binary) << (second.empty() ? "<none/>" : second);
  std::ofstream(dir.file("read.py")) << "import sys, xml.etree.ElementTree as ET\n"
                                        "root = ET.parse(sys.argv[1]).getroot()\n"
                                        "other = ET.parse(sys.argv[2]).getroot()\n"
                                     << script;
  std::string command = "python3 " + dir.file("read.py") + " " + dir.file("doc.xml") + " " + dir.file("other.xml") +
                        " > " + dir.file("out") + " 2>&1";
  int status = std::system(command.c_str());
  std::ifstream in(dir.file("out"));
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

// The elements of the document "was" (their tag and text, in document order) that the
// document "now" no longer holds, read by Python's xml.etree. An element is held when "now"
// has one of the same name with at least its attributes, its text when it has no children,
// and each of its children held in one of its own; order does not count.
inline std::string Lost(const std::string& was, const std::string& now) {
  return Etree(now,
               "norm = lambda t: (t or '').strip()\n"
               "def held(o, w):\n"
               "    if o.tag != w.tag or any(w.get(k) != v for k, v in o.attrib.items()): return False\n"
               "    if len(o) == 0: return norm(o.text) == norm(w.text)\n"
               "    used = set()\n"
               "    for oc in o:\n"
               "        i = next((i for i, wc in enumerate(w) if i not in used and held(oc, wc)), None)\n"
               "        if i is None: return False\n"
               "        used.add(i)\n"
               "    return True\n"
               "if any(root.get(k) != v for k, v in other.attrib.items()): print('root attributes', other.attrib)\n"
               "for o in other:\n"
               "    if not any(held(o, w) for w in root): print(o.tag, norm(o.text))\n",
               was);
}

}  // namespace test_support
