// Parsing and validation of a class file, and the read side of the class model.
#include <stdlib.h>
#include <string.h>

#include "kb_classinfo.h"
#include "qvutil.h"

namespace {
// Prefixes of the classes of the Java platform itself.
const char* const SYSTEM_PREFIXES[] = {"java/", "sun/", "javax/", "com/sun/", "jdk/"};

const uint16_t MAX_STACK_LIMIT = 0xFFFD;

const char* const VERSION_ERROR = "Class file version above the newest known one";
const char* const CONSTANT_ERROR =
    "A constant refers to an index outside the constant pool or to an entry of the wrong kind";
const char* const CLASS_INFO_ERROR =
    "The class, its superclass or an interface is no ConstantClass entry of the constant pool";
const char* const SOURCE_FILE_ERROR = "The source file index is no ConstantUtf8 entry";

// A refused class: the error entry says which check failed, then the error exit.
[[noreturn]] void refuse(const char* message) {
  SignalError(-1, message);
  KB_error_detected();
}
const uint32_t MAX_ARGUMENT_SLOTS = 255;

// Local slots the arguments of a method take, the receiver included.
uint32_t argumentSlots(const KB_MethodInfo& m) {
  KB_Signature sig = m.getSignature();
  uint32_t slots;
  if (sig.getDescriptor() == '(') {
    slots = sig.getNumStack();
  } else {
    switch (sig.getDescriptor()) {
      case 'B': case 'C': case 'F': case 'I': case 'L': case 'S': case 'Z': case '[':
        slots = 1;
        break;
      case 'D': case 'J':
        slots = 2;
        break;
      default:
        slots = 0;
    }
  }
  if (!m.getAccessFlags().isStatic()) slots++;
  return slots;
}
}  // namespace

void KB_ClassInfo::parse0() {
  KB_CHECK(!parsed, "!parsed");
  parsed = true;
  bool wasModified = modified;
  ByteCodeIStream in(getBufferLength(), static_cast<const char*>(getBuffer()));

  // Header
  KB_REQUIRE(in.getu4bytes() == JAVA_MAGIC);
  minorVersion = in.getu2bytes();
  majorVersion = in.getu2bytes();
  KB_REQUIRE(majorVersion >= REQUIRE_VERSION);
  if (majorVersion > MAX_VERSION) refuse(VERSION_ERROR);

  // Constant pool; the class-info block is copied from the input when the class is written.
  constantPool.readInPlace(in);
  readPoolSize = constantPool.getSize();
  KB_REQUIRE(!in.atEnd());
  classInfoBytes = static_cast<const char*>(getBuffer()) + in.getPosition();

  // Class info
  access_flags = in.getu2bytes();
  this_class = in.getu2bytes();
  super_class = in.getu2bytes();
  interfaces_count = in.getu2bytes();
  if (interfaces_count != 0) {
    KB_REQUIRE(int64_t(interfaces_count) * INTERFACE_ENTRY_SIZE <= int64_t(in.remaining()));
    interfaces = static_cast<uint16_t*>(malloc(sizeof(uint16_t) * interfaces_count));
    if (interfaces == nullptr) MallocFailed(__FILE__, __LINE__);
    for (uint32_t i = 0; i < interfaces_count; i++) interfaces[i] = in.getu2bytes();
  }
  checkReferences();

  // Fields
  uint16_t count = in.getu2bytes();
  for (uint32_t i = 0; i < count; i++) {
    KB_FieldInfo* f = fieldInfoPool->get<KB_FieldInfo>();
    fields.append(f);  // owned from here, so a failed read still gives it back
    f->reinitialize(&constantPool, this);
    in >> *f;
  }

  // Methods, each with code validated as it is read
  count = in.getu2bytes();
  uint32_t slots = constantPool.getSize();
  for (uint32_t i = 0; i < count; i++) {
    KB_MethodInfo* m = methodInfoPool->get<KB_MethodInfo>();
    methods.append(m);
    m->reinitialize(&constantPool, this);
    in >> *m;
    validateCode(m, slots);
  }

  // Attributes: the source file first, the others in their order
  count = in.getu2bytes();
  for (uint32_t i = 0; i < count; i++) {
    if (nextIsSourceFile(in, constantPool)) {
      // A class names one source file: a second one is refused, not silently dropped.
      KB_REQUIRE(sourceFile == nullptr);
      KB_SourceFile* s = srcFilePool->get<KB_SourceFile>();
      attributes.prepend(s);
      sourceFile = s;
      s->reinitialize(&constantPool, this, true);
      in >> *s;
      // Another length is the VM's to refuse; an index must name a text of the pool as read.
      if (s->getAttributeLength() == KB_SourceFile::ATTRIBUTE_LENGTH &&
          constantPool[s->getSourceFileIndex()].getTag() != CONSTANT_Utf8)
        refuse(SOURCE_FILE_ERROR);
    } else {
      KB_ClassAttribute* a = attributeInfoPool->get<KB_ClassAttribute>();
      attributes.append(a);
      a->reinitialize(&constantPool, this);
      in >> *a;
    }
  }
  KB_REQUIRE(in.atEnd());
  // Reading the members changes nothing of the class.
  modified = wasModified;
  parseComplete = true;
}

// Every reference between constants names an entry of the kind it needs, inside the pool as read,
// and so do the class-info block's; an index past the pool would otherwise name whatever an edit
// appends there. (The rules of KB_ConstantPoolEntry::isValid, without a call per reference.)
void KB_ClassInfo::checkReferences() const {
  uint32_t slots = constantPool.getSize();
  const KB_ConstantPool& cp = constantPool;
  // Read where the entries are: no entry is made for the check.
  auto is = [&cp, slots](uint32_t i, KB_ConstantPoolType t) {
    return i < slots && cp.tagOf(i) == t;
  };
  for (uint32_t i = 1; i < slots; i++) {
    bool ok;
    switch (cp.tagOf(i)) {
      case CONSTANT_Class: case CONSTANT_String:
        ok = is(cp.fieldOf(i, 0), CONSTANT_Utf8);
        break;
      case CONSTANT_NameAndType:
        ok = is(cp.fieldOf(i, 0), CONSTANT_Utf8) && is(cp.fieldOf(i, 1), CONSTANT_Utf8);
        break;
      case CONSTANT_Fieldref: case CONSTANT_Methodref: case CONSTANT_InterfaceMethodref:
        ok = is(cp.fieldOf(i, 0), CONSTANT_Class) && is(cp.fieldOf(i, 1), CONSTANT_NameAndType);
        break;
      case CONSTANT_Utf8: case CONSTANT_Integer: case CONSTANT_Float: case CONSTANT_Long:
      case CONSTANT_Double: case CONSTANT_Invalid:
        ok = true;
        break;
      default:  // the kinds of current class files: their own rules
        ok = cp[uint16_t(i)].isValid();
    }
    if (!ok) refuse(CONSTANT_ERROR);
  }
  if (!is(this_class, CONSTANT_Class) || (super_class != 0 && !is(super_class, CONSTANT_Class)))
    refuse(CLASS_INFO_ERROR);
  for (uint32_t i = 0; i < interfaces_count; i++)
    if (!is(interfaces[i], CONSTANT_Class)) refuse(CLASS_INFO_ERROR);
}

void KB_ClassInfo::validateCode(KB_MethodInfo* m, uint32_t slots) {
  if (!m->hasCode()) return;
  const KB_Code* code = m->getCode();
  code->parse();
  uint32_t length = code->getCodeLength0();
  KB_REQUIRE(code->getMaxStack0() <= MAX_STACK_LIMIT);

  // Handlers as the class-file format has them: start < end <= length, handler < length.
  code->getExceptionTable()->getEntries().forEach([&](void* p) {
    const KB_ExceptionTable::Entry* e = static_cast<const KB_ExceptionTable::Entry*>(p);
    KB_REQUIRE(e->catchType < slots);
    KB_REQUIRE(e->startPc < e->endPc);
    KB_REQUIRE(e->endPc <= length);
    KB_REQUIRE(e->handlerPc < length);
  });

  uint32_t arguments = argumentSlots(*m);
  KB_REQUIRE(arguments <= MAX_ARGUMENT_SLOTS);
  KB_REQUIRE(code->getMaxLocals0() >= arguments);

  for (KB_LinkList::Node* n = m->getAttributeList().firstNode(); n != nullptr; n = n->nextNode()) {
    const KB_Attribute* a = static_cast<const KB_Attribute*>(static_cast<Finalizable*>(n->element));
    if (a == code || strcmp(a->getName(), "Exceptions") != 0) continue;
    ByteCodeIStream in(int32_t(a->getAttributeLength()), a->getAttribute());
    uint16_t number = in.getu2bytes();
    for (uint32_t i = 0; i < number; i++) KB_REQUIRE(in.getu2bytes() < slots);
  }
}

bool KB_ClassInfo::isValid() {
  if (validity == 0) {
    if (parsed) {
      // Parsed before: the parse already checked everything, or failed.
      validity = parseComplete ? 1 : -1;
    } else {
      // A guard of our own; the caller's registration is in force again afterwards.
      KB_JumpEnv env;
      bool ok = KB_guard(env, [this] { parse0(); });
      validity = ok ? 1 : -1;
    }
  }
  return validity > 0;
}

uint16_t KB_ClassInfo::getNameIndex() const {
  parse();
  return this_class;
}

uint16_t KB_ClassInfo::getSuperClassNameIndex() const {
  parse();
  return super_class;
}

KB_AccessFlags KB_ClassInfo::getAccessFlags() const {
  parse();
  return KB_AccessFlags(access_flags);
}

void KB_ClassInfo::setAccessFlags(KB_AccessFlags flags) {
  parse();
  access_flags = flags.getFlags();
  modified = true;
}

KB_SourceFile* KB_ClassInfo::getSourceFile() const {
  parse();
  return sourceFile;
}

const char* KB_ClassInfo::getName() const {
  parse();
  const KB_ConstantPoolEntry& e = constantPool[this_class];
  KB_REQUIRE(e.getTag() == CONSTANT_Class);
  const char* name = e.getClassName();
  KB_REQUIRE(name != nullptr);
  return name;
}

const char* KB_ClassInfo::getSuperClassName() const {
  const char* name = getName();
  if (strcmp(name, "java/lang/Object") == 0) {
    KB_CHECK(super_class == 0, "super_class == 0");
    return "";
  }
  const KB_ConstantPoolEntry& e = constantPool[super_class];
  KB_REQUIRE(e.getTag() == CONSTANT_Class);
  const char* super = e.getClassName();
  KB_REQUIRE(super != nullptr);
  return super;
}

bool KB_ClassInfo::isSystemClass() const {
  const char* name = getName();
  for (const char* prefix : SYSTEM_PREFIXES)
    if (strncmp(name, prefix, strlen(prefix)) == 0) return true;
  return false;
}

const char* KB_ClassInfo::getSourceFileName() const {
  KB_SourceFile* s = getSourceFile();
  return s != nullptr ? s->getSourceFileName() : nullptr;
}

KB_Enumeration* KB_ClassInfo::getFields() const {
  parse();
  return fields.getEnumeration();
}

KB_Enumeration* KB_ClassInfo::getMethods() const {
  parse();
  return methods.getEnumeration();
}

KB_Enumeration* KB_ClassInfo::getAttributes() const {
  parse();
  return attributes.getEnumeration();
}

KB_Enumeration* KB_ClassInfo::getInterfaceNames() const {
  parse();
  if (interfaces_count != 0 && interfaceNames.getCount() != interfaces_count) {
    interfaceNames.removeAll();
    for (uint32_t i = 0; i < interfaces_count; i++) {
      const char* name = constantPool[interfaces[i]].getClassName();
      KB_REQUIRE(name != nullptr);
      interfaceNames.append(const_cast<char*>(name));
    }
  }
  return interfaceNames.getEnumeration();
}

const KB_Vector& KB_ClassInfo::getFieldList() const {
  parse();
  return fields;
}

const KB_Vector& KB_ClassInfo::getMethodList() const {
  parse();
  return methods;
}

const KB_LinkList& KB_ClassInfo::getAttributeList() const {
  parse();
  return attributes;
}

uint16_t KB_ClassInfo::getInterfacesCount() const {
  parse();
  return interfaces_count;
}

uint16_t KB_ClassInfo::getInterface(uint16_t i) const {
  parse();
  KB_REQUIRE(i < interfaces_count);
  return interfaces[i];
}

void KB_ClassInfo::releaseMembers() {
  while (!methods.isEmpty())
    methodInfoPool->putObject(ObjectPool::toPool(static_cast<KB_MethodInfo*>(methods.removeHead())));
}
