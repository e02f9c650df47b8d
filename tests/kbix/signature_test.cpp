// Descriptors: lengths, arguments, stack slots, sizes and the two caches.
#include <gtest/gtest.h>

#include <string>

#include "kb_signature.h"
#include "kbix_test_util.h"

using kbtest::runs;

TEST(Signature, MethodDescriptors) {
  static const char v[] = "()V";
  KB_Signature s(v);
  EXPECT_EQ(s.getNumArguments(), 0u);
  EXPECT_EQ(s.getNumStack(), 0u);
  EXPECT_EQ(s.getLength(), 3u);
  EXPECT_EQ(static_cast<const char*>(KB_Signature::currArguments.getIndex(0)), v + 2);

  static const char m[] = "(IJ[Ljava/lang/String;D)Z";
  KB_Signature t(m);
  EXPECT_EQ(t.getNumArguments(), 4u);
  const char* starts[] = {m + 1, m + 2, m + 3, m + 22};
  for (uint32_t i = 1; i <= 4; i++) EXPECT_EQ(t.getArgument(i).getText(), starts[i - 1]) << i;
  EXPECT_EQ(t.getNumStack(), 6u);
  EXPECT_EQ(t.getArgument(3).getLength(), 19u);
  EXPECT_EQ(t.getArgument(3).getDescriptor(), '[');
  EXPECT_EQ(t.getReturnType().getDescriptor(), 'Z');
  EXPECT_EQ(t.getLength(), uint32_t(strlen(m)));
  EXPECT_FALSE(runs([&] { t.getArgument(0); }));
  EXPECT_FALSE(runs([&] { t.getArgument(5); }));
}

TEST(Signature, FieldTypes) {
  static const char arr[] = "[[I";
  KB_Signature a(arr);
  EXPECT_EQ(a.getLength(), 3u);
  a.parse();
  EXPECT_EQ(KB_Signature::arrayType, arr + 2);
  EXPECT_EQ(a.sizeOf(), 0);
  EXPECT_EQ(a.getNumStack(), 1u);
  static const char obj[] = "Ljava/lang/Object;";
  EXPECT_EQ(KB_Signature(obj).getLength(), 18u);
  struct Case { const char* t; uint32_t stack; int32_t size; } cases[] = {
      {"B", 1, 4}, {"C", 1, 4}, {"F", 1, 4}, {"I", 1, 4}, {"S", 1, 4}, {"Z", 1, 4},
      {"J", 2, 8}, {"D", 2, 8}, {"V", 0, 0}, {"La;", 1, 4}};
  for (const Case& c : cases) {
    KB_Signature s(c.t);
    EXPECT_EQ(s.getNumStack(), c.stack) << c.t;
    EXPECT_EQ(s.sizeOf(), c.size) << c.t;
    EXPECT_EQ(s.getNumArguments(), 0u);
  }
  KB_Signature x("X");
  EXPECT_FALSE(runs([&] { x.sizeOf(); }));
  EXPECT_EQ(x.getNumStack(), 0u);
  EXPECT_EQ(x.getLength(), 1u);
  EXPECT_FALSE(runs([&] { x.parse(); }));
}

TEST(Signature, MalformedDescriptorsFail) {
  struct Case { const char* text; const char* line; bool viaLength; } cases[] = {
      {"Ljava/lang", "(ptr != NULL)", true},
      {"(I", "(ptr[0] != '\\0')", false},
      {"(I)VX", nullptr, false},
      {"()", "(ptr != NULL && ptr[1] != '\\0')", true},
      {"()", nullptr, false},
      {"(", "(ptr[0] != '\\0')", false},
      {"([", "(ptr[0] != '\\0')", false},
      {"([)V", "(ptr[0] != '\\0')", false},
      {"((I)V)V", nullptr, false},
      {"(I)(I)V", nullptr, false},
      {"(L)V", "(ptr != NULL)", false},
  };
  for (const Case& c : cases) {
    std::string text = c.text;  // a copy of its own: no cache hit from an earlier case
    testing::internal::CaptureStderr();
    EXPECT_FALSE(runs([&] {
      KB_Signature s(text.c_str());
      if (c.viaLength)
        s.getLength();
      else
        s.parse();
    })) << c.text;
    std::string err = testing::internal::GetCapturedStderr();
    if (c.line)
      EXPECT_NE(err.find(c.line), std::string::npos) << c.text << ": " << err;
    else
      EXPECT_EQ(err, "") << c.text;
    EXPECT_EQ(KB_Signature::currSig, nullptr);
  }
  EXPECT_FALSE(runs([] { KB_Signature s(nullptr); }));
}

TEST(Signature, CachesFollowTheTextsAddress) {
  static char one[] = "(II)V";
  static char two[] = "(II)V";
  {
    KB_Signature a(one);
    EXPECT_EQ(a.getNumArguments(), 2u);
    EXPECT_EQ(KB_Signature::currSig, one);
    KB_Signature b(two);  // equal text, another address: analysed again
    EXPECT_EQ(b.getNumArguments(), 2u);
    EXPECT_EQ(KB_Signature::currSig, two);
    EXPECT_EQ(a.getNumArguments(), 2u);
    EXPECT_EQ(KB_Signature::currSig, one);
    // The same address asked again is not scanned again: a changed text goes unnoticed.
    one[2] = ')';
    EXPECT_EQ(a.getNumArguments(), 2u);
    one[2] = 'I';
    {
      KB_Signature copy(a);
    }  // destroying any signature over the text drops its entry
    EXPECT_EQ(KB_Signature::currSig, nullptr);
    EXPECT_EQ(KB_Signature::currArguments.getCount(), 0u);
  }
  static const char arr[] = "[J";
  {
    KB_Signature s(arr);
    s.parse();
    EXPECT_EQ(KB_Signature::arraySig, arr);
  }
  EXPECT_EQ(KB_Signature::arraySig, nullptr);
  EXPECT_EQ(KB_Signature::arrayType, nullptr);
}

TEST(Signature, LongDescriptorsStayIterative) {
  // 30000 nested arrays and a parameter list of 20000 ints: no recursion, linear work.
  std::string deep(30000, '[');
  deep += "I";
  EXPECT_EQ(KB_Signature(deep.c_str()).getLength(), 30001u);
  std::string many = "(" + std::string(20000, 'I') + ")V";
  KB_Signature m(many.c_str());
  EXPECT_EQ(m.getNumArguments(), 20000u);
  EXPECT_EQ(m.getNumStack(), 20000u);
  EXPECT_EQ(m.getArgument(20000).getText(), many.c_str() + 20000);
}
