// The library's start-up and shut-down: every class's heaps and pools, made in one fixed order
// and released in the reverse order.
#include "kb_classinfo.h"
#include "kb_stackmap.h"

void kbReleaseErrorLists();
void kbReleaseSignatureCaches();

namespace {
struct Step {
  void (*init)();
  void (*fini)();
};

// Start-up order; shut-down runs it backwards, except that the linked-list heaps and the spare
// node list go last (every pool gives its list nodes back on the way).
const Step steps[] = {
    {KB_LinkList::Node::class_init, KB_LinkList::Node::class_fini},
    {KB_LinkList::Enumeration::class_init, KB_LinkList::Enumeration::class_fini},
    {KB_LinkList::class_init, KB_LinkList::class_fini},
    {KB_List::Node::class_init, KB_List::Node::class_fini},
    {KB_Vector::class_init, KB_Vector::class_fini},
    {KB_MemoryBuffer::class_init, KB_MemoryBuffer::class_fini},
    {KB_ConstantClass::class_init, KB_ConstantClass::class_fini},
    {KB_ConstantDouble::class_init, KB_ConstantDouble::class_fini},
    {KB_ConstantFieldref::class_init, KB_ConstantFieldref::class_fini},
    {KB_ConstantFloat::class_init, KB_ConstantFloat::class_fini},
    {KB_ConstantInteger::class_init, KB_ConstantInteger::class_fini},
    {KB_ConstantInterfaceMethodref::class_init, KB_ConstantInterfaceMethodref::class_fini},
    {KB_ConstantLong::class_init, KB_ConstantLong::class_fini},
    {KB_ConstantMethodref::class_init, KB_ConstantMethodref::class_fini},
    {KB_ConstantNameAndType::class_init, KB_ConstantNameAndType::class_fini},
    {KB_ConstantString::class_init, KB_ConstantString::class_fini},
    {KB_ConstantUtf8::class_init, KB_ConstantUtf8::class_fini},
    {KB_ConstantMethodHandle::class_init, KB_ConstantMethodHandle::class_fini},
    {KB_ConstantMethodType::class_init, KB_ConstantMethodType::class_fini},
    {KB_ConstantDynamic::class_init, KB_ConstantDynamic::class_fini},
    {KB_ConstantInvokeDynamic::class_init, KB_ConstantInvokeDynamic::class_fini},
    {KB_ConstantModule::class_init, KB_ConstantModule::class_fini},
    {KB_ConstantPackage::class_init, KB_ConstantPackage::class_fini},
    {KB_ConstantPool::class_init, KB_ConstantPool::class_fini},
    {KB_ClassAttribute::class_init, KB_ClassAttribute::class_fini},
    {KB_MemberAttribute::class_init, KB_MemberAttribute::class_fini},
    {KB_CodeAttribute::class_init, KB_CodeAttribute::class_fini},
    {KB_SourceFile::class_init, KB_SourceFile::class_fini},
    {KB_Instruction::class_init, KB_Instruction::class_fini},
    {KB_InstructionBranch::class_init, KB_InstructionBranch::class_fini},
    {KB_InstructionSwitch::class_init, KB_InstructionSwitch::class_fini},
    {KB_BasicBlock::class_init, KB_BasicBlock::class_fini},
    {KB_ExceptionTable::Entry::class_init, KB_ExceptionTable::Entry::class_fini},
    {KB_ExceptionTable::class_init, KB_ExceptionTable::class_fini},
    {KB_LineNumberTable::Entry::class_init, KB_LineNumberTable::Entry::class_fini},
    {KB_LineNumberTable::class_init, KB_LineNumberTable::class_fini},
    {CodeChangeTable::Entry::class_init, CodeChangeTable::Entry::class_fini},
    {CodeChangeTable::class_init, CodeChangeTable::class_fini},
    {KB_Code::class_init, KB_Code::class_fini},
    {KB_StackMapTable::class_init, KB_StackMapTable::class_fini},
    {KB_LocalVariableTable::class_init, KB_LocalVariableTable::class_fini},
    {KB_CodeTypeAnnotations::class_init, KB_CodeTypeAnnotations::class_fini},
    {KB_ConstantValue::class_init, KB_ConstantValue::class_fini},
    {KB_MemberInfo::class_init, KB_MemberInfo::class_fini},
    {KB_FieldInfo::class_init, KB_FieldInfo::class_fini},
    {KB_MethodInfo::class_init, KB_MethodInfo::class_fini},
    {KB_ClassInfo::class_init, KB_ClassInfo::class_fini},
};
const unsigned NUM_STEPS = sizeof(steps) / sizeof(steps[0]);
const unsigned NUM_LIST_STEPS = 3;  // the first three: list nodes, enumerations, spare nodes

bool initialized = false;

// Loading the library starts it up; unloading tears nothing down (threads of the VM may still
// be inside it while the process exits).
struct KbixGlobalDataManager {
  KbixGlobalDataManager() { initialize_kbix_dll(); }
};
KbixGlobalDataManager kbixGlobalDataManager;
}  // namespace

void initialize_kbix_dll() {
  if (initialized) return;
  initialized = true;
  for (unsigned i = 0; i < NUM_STEPS; i++) steps[i].init();
}

void finalize_kbix_dll() {
  if (!initialized) return;
  kbReleaseErrorLists();
  kbReleaseSignatureCaches();
  for (unsigned i = NUM_STEPS; i > NUM_LIST_STEPS; i--) steps[i - 1].fini();
  KB_LinkList::class_fini();
  KB_LinkList::Node::class_fini();
  KB_LinkList::Enumeration::class_fini();
  initialized = false;
}

bool KB_isInitialized() { return initialized; }

void KB_PrintHeaps() {}

void KB_clearPools() {}
