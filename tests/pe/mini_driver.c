/* A small driver image for the loader's tests, built with i686-w64-mingw32 against import
   libraries made from the platform's module lists: stdcall imports from ntoskrnl.exe and HAL.dll,
   fastcall ones from HAL.dll, and data reached through addresses the relocations move. Its
   DriverEntry returns 0x100 * 3 (read through a relocated pointer) + 0x10 * the IRQL it raised
   to (2) + the IRQL after lowering it again (0). */
typedef long NTSTATUS;
typedef unsigned char KIRQL;

__declspec(dllimport) void* __stdcall ExAllocatePoolWithTag(int type, unsigned long bytes,
                                                             unsigned long tag);
__declspec(dllimport) void __stdcall ExFreePoolWithTag(void* block, unsigned long tag);
__declspec(dllimport) KIRQL __fastcall KfRaiseIrql(KIRQL irql);
__declspec(dllimport) void __fastcall KfLowerIrql(KIRQL irql);
__declspec(dllimport) KIRQL __stdcall KeGetCurrentIrql(void);

static unsigned long values[4] = {1, 2, 3, 4};
static unsigned long* volatile third = &values[2];

NTSTATUS __stdcall DriverEntry(void* driver, void* registryPath) {
  const unsigned long tag = 0x206D6457; /* "Wdm " */
  unsigned long* block = ExAllocatePoolWithTag(0, 64, tag);
  if (block == 0) return (NTSTATUS)0xC000009A;
  KIRQL old = KfRaiseIrql(2);
  KIRQL raised = KeGetCurrentIrql();
  KfLowerIrql(old);
  block[0] = *third;
  unsigned long result = block[0] * 0x100 + raised * 0x10u + KeGetCurrentIrql();
  ExFreePoolWithTag(block, tag);
  return (NTSTATUS)result;
}
