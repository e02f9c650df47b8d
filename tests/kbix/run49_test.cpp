// Instrumented classes of version 49 on the JDK: a javac program, lowered to version 49 and
// without StackMapTable so that the VM's old verifier checks it, instrumented as the client does
// it, runs with a counting AgentInfo. Its output must not change, and every entered method must
// be left again, also when exceptions pass through.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "edit_test_util.h"

using namespace kbedit;

namespace {

// The class as version 49 without StackMapTable attributes in its Code.
std::vector<uint8_t> toVersion49(const std::vector<uint8_t>& in) {
  kbcheck::ClassFile c;
  EXPECT_TRUE(c.parse(in.data(), in.size())) << c.error();
  std::vector<uint8_t> out(in.begin(), in.begin() + 4);
  out.insert(out.end(), {0, 0, 0, 49});
  if (c.methods.empty()) {
    out.insert(out.end(), in.begin() + 8, in.end());
    return out;
  }
  out.insert(out.end(), in.begin() + 8, in.begin() + long(c.methods[0].start));
  auto put2 = [&](size_t v) { out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)}); };
  auto put4 = [&](size_t v) { put2(v >> 16); put2(v & 0xFFFF); };
  for (const kbcheck::Member& m : c.methods) {
    out.insert(out.end(), in.begin() + long(m.start), in.begin() + long(m.start) + 8);
    for (const kbcheck::Attr& a : m.attrs) {
      if (a.name != "Code") {
        out.insert(out.end(), in.begin() + long(a.start), in.begin() + long(a.info() + a.length));
        continue;
      }
      kbcheck::Code code;
      EXPECT_TRUE(c.decodeCode(m, code)) << c.error();
      size_t head = code.codeStart + code.codeLength + 2 + 8 * code.handlers.size() - a.info();
      std::vector<const kbcheck::Attr*> kept;
      size_t length = head + 2;
      for (const kbcheck::Attr& x : code.attrs)
        if (x.name != "StackMapTable") {
          kept.push_back(&x);
          length += 6 + x.length;
        }
      out.insert(out.end(), in.begin() + long(a.start), in.begin() + long(a.start) + 2);
      put4(length);
      out.insert(out.end(), in.begin() + long(a.info()), in.begin() + long(a.info() + head));
      put2(kept.size());
      for (const kbcheck::Attr* x : kept)
        out.insert(out.end(), in.begin() + long(x->start), in.begin() + long(x->info() + x->length));
    }
  }
  out.insert(out.end(), in.begin() + long(c.methods.back().end), in.end());
  return out;
}

// The client's two passes over one class, checked by the independent decoder.
std::vector<uint8_t> instrument(kbcheck::Instrumenter& ins, const std::vector<uint8_t>& in) {
  kbcheck::ClassPlan plan;
  std::vector<uint8_t> first, out;
  Model m(in);
  EXPECT_TRUE(m.cls->isValid());
  EXPECT_TRUE(runs([&] { ins.firstPass(*m.cls, plan); }));
  first = m.write();
  Model again(first);
  EXPECT_TRUE(again.cls->isValid());
  EXPECT_TRUE(runs([&] { ins.secondPass(*again.cls, plan); }));
  out = again.write();
  kbcheck::ClassFile a, b;
  EXPECT_TRUE(a.parse(in.data(), in.size()));
  EXPECT_TRUE(b.parse(out.data(), out.size()));
  EXPECT_EQ(kbcheck::checkInstrumented(a, b, plan), "");
  return out;
}

bool save(const std::string& path, const std::vector<uint8_t>& b) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::string cmd = "mkdir -p '" + dir + "'";
  if (system(cmd.c_str()) != 0) return false;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
  return fclose(f) == 0 && ok;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct JavaRun {
  int status;
  std::string out, err;
};

JavaRun runJava(const std::string& work, const std::string& classes) {
  std::string out = work + "/stdout", err = work + "/stderr";
  std::string cmd = std::string(QV_JAVA_HOME) + "/bin/java -Xverify:all -Xshare:off -cp '" +
                    classes + ":" + KBIX_RUN49_AGENT + "' kbrun.Main >'" + out + "' 2>'" + err + "'";
  JavaRun r;
  r.status = system(cmd.c_str());
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

}  // namespace

TEST(Version49, InstrumentedProgramRunsUnchangedAndLeavesEveryMethodItEnters) {
  std::vector<std::string> paths;
  kbtest::findClasses(KBIX_RUN49_CLASSES, paths);
  ASSERT_GE(paths.size(), 6u);
  char tmpl[] = "/tmp/kbix-run49-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string work = tmpl, plainDir = work + "/plain", editedDir = work + "/edited";
  kbcheck::Instrumenter ins;
  for (const std::string& p : paths) {
    std::vector<uint8_t> in;
    ASSERT_TRUE(kbtest::readFile(p, in)) << p;
    std::vector<uint8_t> v49 = toVersion49(in);
    std::string rel = p.substr(std::string(KBIX_RUN49_CLASSES).size());
    ASSERT_TRUE(save(plainDir + rel, v49));
    ASSERT_TRUE(save(editedDir + rel, instrument(ins, v49))) << rel;
  }
  JavaRun plainRun = runJava(work, plainDir);
  ASSERT_EQ(plainRun.status, 0) << plainRun.err;
  EXPECT_EQ(plainRun.err.find("agentinfo"), std::string::npos);  // nothing calls it yet
  JavaRun edited = runJava(work, editedDir);
  ASSERT_EQ(edited.status, 0) << edited.err;
  EXPECT_EQ(edited.out, plainRun.out);
  size_t at = edited.err.find("agentinfo entries=");
  ASSERT_NE(at, std::string::npos) << edited.err;
  long entries = -1, exits = -2, handler = -1, lines = -1;
  ASSERT_EQ(sscanf(edited.err.c_str() + at, "agentinfo entries=%ld exits=%ld handlerExits=%ld lines=%ld",
                   &entries, &exits, &handler, &lines), 4)
      << edited.err;
  EXPECT_GT(entries, 50);
  EXPECT_EQ(entries, exits);
  EXPECT_GT(handler, 5);  // exceptions left methods through their exit handlers
  EXPECT_GT(lines, entries);
  RecordProperty("counts", edited.err.substr(at, edited.err.find('\n', at) - at));
  std::string cleanup = "rm -rf '" + work + "'";
  EXPECT_EQ(system(cleanup.c_str()), 0);
}
