/* Field and method descriptors (I, [Ljava/lang/String;, (IJ)V ...) over text the caller keeps.
 *
 * Method and array descriptors are analysed through two one-entry caches shared by the process,
 * keyed by the text's address; destroying any signature over a text drops that text's entry, and
 * so does every error exit. */
#ifndef KB_SIGNATURE_H
#define KB_SIGNATURE_H

#include <stdint.h>

#include "kb_containers.h"

class KB_Signature {
 public:
  explicit KB_Signature(const char* text) : sig(text) { KB_REQUIRE(text != nullptr); }
  KB_Signature(const KB_Signature& other) = default;
  KB_Signature& operator=(const KB_Signature& other) = default;
  ~KB_Signature() {
    if (sig == currSig) forgetMethod();
    if (sig == arraySig) arraySig = arrayType = nullptr;
  }

  const char* getText() const { return sig; }
  char getDescriptor() const { return sig[0]; }
  /* Characters of the first complete type at the text. */
  uint32_t getLength() const;
  /* Fills the method cache ("(") or the array cache ("["); any other first character fails. */
  void parse() const;
  uint32_t getNumArguments() const;
  /* Argument i, counted from 1, as a position inside this descriptor's text. */
  KB_Signature getArgument(uint32_t i) const;
  /* Operand-stack slots: the arguments' sum for a method, 1 or 2 for a field type, else 0. */
  uint32_t getNumStack() const;
  /* Bytes of the type by its first character (an array counts 0). */
  int32_t sizeOf() const;
  /* The return type of a method descriptor. */
  KB_Signature getReturnType() const;
  /* True when the text holds exactly one complete type and nothing after it. */
  bool isExactlyOne() const { return sig[getLength()] == '\0'; }

  static const char* const VOID_SIG;
  static const char* const BOOLEAN_SIG;
  static const char* const BYTE_SIG;
  static const char* const CHAR_SIG;
  static const char* const SHORT_SIG;
  static const char* const INTEGER_SIG;
  static const char* const LONG_SIG;
  static const char* const FLOAT_SIG;
  static const char* const DOUBLE_SIG;
  static const int32_t VOID_SIZE = 0;
  static const int32_t BOOLEAN_SIZE = 4;
  static const int32_t BYTE_SIZE = 4;
  static const int32_t CHAR_SIZE = 4;
  static const int32_t SHORT_SIZE = 4;
  static const int32_t INTEGER_SIZE = 4;
  static const int32_t LONG_SIZE = 8;
  static const int32_t FLOAT_SIZE = 4;
  static const int32_t DOUBLE_SIZE = 8;
  static const int32_t REFERENCE_SIZE = 4;
  static const int32_t ARRAY_SIZE = 4;

  /* The method cache: the text analysed, and element 0 the return type's position, elements 1 to
   * n the arguments' positions. The array cache: the text and its innermost element type. */
  static const char* currSig;
  static KB_Vector& currArguments;
  static const char* arraySig;
  static const char* arrayType;
  /* Empties both caches (the error exit does this). */
  static void forgetCaches() {
    currSig = nullptr;
    arraySig = arrayType = nullptr;
  }

 private:
  static void forgetMethod();
  const char* sig;
};

#endif
