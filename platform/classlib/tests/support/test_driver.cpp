/*
 * Runs a scripted USB driver and records what happens to it, so that a test can compare the order
 * of calls with what it expects. The driver and its device read their behaviour from one global
 * script and append short strings to one global event list, which is guarded by g_mu. AddDevice
 * builds a device whose constructor ties the lower device, interface and pipes together; start
 * then activates the configuration, stop deactivates it and remove releases the resources. The
 * script must be set before the step that reads it, since the constructor and the start handler
 * each take their values once, when they run.
 */
#include "test_driver.h"

#include <mutex>

POOLTAG DefaultPoolTag("Test");

DECLARE_DRIVER_CLASS(cltest::TestDriver, NULL)

namespace cltest {

namespace {

std::mutex g_mu;
std::vector<std::string> g_events;
Script g_script;
bool g_static_saw_driver = false;
AC_STATUS g_last_start_activation = AC_SUCCESS;

void note(const std::string& e) {
  std::lock_guard<std::mutex> l(g_mu);
  g_events.push_back(e);
}

// Static objects of the driver: each notes its construction and destruction and whether the
// driver object existed at that moment.
template <char Name>
struct StaticProbe {
  StaticProbe() {
    if (KDriver::DriverInstance()) g_static_saw_driver = true;
    note(std::string("static ") + Name + "+");
  }
  ~StaticProbe() {
    if (KDriver::DriverInstance()) g_static_saw_driver = true;
    note(std::string("static ") + Name + "-");
  }
};

KStaticObject<StaticProbe<'A'>> g_ProbeA;
KStaticObject<StaticProbe<'B'>> g_ProbeB;

// Builds the device name in a fixed buffer: six letters, one digit and the terminator use 8 of the
// 16 characters. The digit is the unit modulo 10, so unit 3 gives ClTest3 and unit 12 gives
// ClTest2.
struct UnitName {
  WCHAR text[16];
  explicit UnitName(ULONG unit) {
    static const WCHAR kBase[] = L"ClTest";
    ULONG n = 0;
    for (; kBase[n]; n++) text[n] = kBase[n];
    text[n++] = WCHAR(L'0' + unit % 10);
    text[n] = 0;
  }
};

}  // namespace

Script& script() { return g_script; }

void reset() {
  std::lock_guard<std::mutex> l(g_mu);
  g_script = Script();
  g_events.clear();
  g_static_saw_driver = false;
  g_last_start_activation = AC_SUCCESS;
}

std::vector<std::string> events() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_events;
}

void clear_events() {
  std::lock_guard<std::mutex> l(g_mu);
  g_events.clear();
}

bool statics_saw_no_driver() { return !g_static_saw_driver; }

AC_STATUS last_start_activation() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_last_start_activation;
}

TestDevice* device_of(PDEVICE_OBJECT fdo) {
  if (!fdo || !fdo->DeviceExtension) return nullptr;
  // The extension begins with a pointer to the KDevice. The downcast is unchecked, so the caller
  // must pass a device object that belongs to a TestDevice, not the side device.
  return static_cast<TestDevice*>(*static_cast<KDevice**>(fdo->DeviceExtension));
}

// --- driver

TestDriver::TestDriver() : units(0), entry_path(NULL) { note("driver+"); }
TestDriver::~TestDriver() { note("driver-"); }

NTSTATUS TestDriver::DriverEntry(PUNICODE_STRING RegistryPath) {
  note("entry");
  entry_path = RegistryPath;
  return g_script.entry_status;
}

NTSTATUS TestDriver::AddDevice(PDEVICE_OBJECT PhysicalDeviceObject) {
  note("add");
  TestDevice* device = new (NonPagedPool) TestDevice(PhysicalDeviceObject, units);
  if (!device) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = device->ConstructorStatus();
  if (!NT_SUCCESS(status)) {
    delete device;
    return status;
  }
  // Counted only after success, so a failed add leaves its unit number to the next device.
  units++;
  return STATUS_SUCCESS;
}

VOID TestDriver::Unload() { note("unload"); }

// --- device

TestDevice::TestDevice(PDEVICE_OBJECT PhysicalDeviceObject, ULONG Unit)
    : KPnpDevice(PhysicalDeviceObject, g_script.interface_class, g_script.named ? UnitName(Unit).text : NULL,
                 FILE_DEVICE_UNKNOWN, 0, g_script.flags),
      m_Side(NULL),
      m_LastActivation(AC_SUCCESS),
      m_Pended(NULL) {
  // A constructor cannot return a status, so each failure is left in m_ConstructorStatus, which
  // AddDevice checks before it deletes the device.
  if (!NT_SUCCESS(m_ConstructorStatus)) return;
  if (g_script.side_device) {
    m_Side = new (NonPagedPool) KDevice(NULL, FILE_DEVICE_UNKNOWN, 0, 0);
    if (!m_Side) {
      m_ConstructorStatus = STATUS_INSUFFICIENT_RESOURCES;
      return;
    }
    if (!NT_SUCCESS(m_Side->ConstructorStatus())) {
      m_ConstructorStatus = m_Side->ConstructorStatus();
      return;
    }
  }
  // The lower device comes first because the interface and the pipes are initialized with it.
  NTSTATUS status = m_Lower.Initialize(this, PhysicalDeviceObject);
  if (!NT_SUCCESS(status)) {
    m_ConstructorStatus = status;
    return;
  }
  m_Interface.Initialize(m_Lower, g_script.interface_number, g_script.configuration_value, 0);
  for (ULONG i = 0; i < g_script.pipe_count && i < kMaxPipes; i++) m_Pipes[i].Initialize(m_Lower, g_script.pipes[i]);
  SetLowerDevice(&m_Lower);
  if (g_script.pnp_policy) SetPnpPolicy();
  if (g_script.power_policy) SetPowerPolicy();
}

TestDevice::~TestDevice() {
  delete m_Side;
  m_Lower.ReleaseResources();
  m_Lower.Detach();
}

NTSTATUS TestDevice::Create(KIrp I) {
  note("create");
  I.Information() = 0;
  return I.PnpComplete(this, STATUS_SUCCESS);
}

NTSTATUS TestDevice::CleanUp(KIrp I) {
  note("cleanup");
  I.Information() = 0;
  return I.PnpComplete(this, STATUS_SUCCESS);
}

// Passed down, so that the stack below sees it.
NTSTATUS TestDevice::Close(KIrp I) {
  note("close");
  return m_Lower.PnpCall(this, I);
}

NTSTATUS TestDevice::DeviceControl(KIrp I) {
  ULONG code = I.IoctlCode();
  PVOID buffer = I.IoctlBuffer();
  ULONG in = I.IoctlInputBufferSize(), out = I.IoctlOutputBufferSize();
  if (code == kIoctlEcho) {
    ULONG value = 0;
    // Input and output share one buffer, so the value is copied out before the answer is written.
    // Input shorter than a ULONG echoes 0.
    if (in >= sizeof value) RtlCopyMemory(&value, buffer, sizeof value);
    note("ioctl " + std::to_string(value));
    I.Information() = 0;
    if (out >= sizeof value) {
      RtlCopyMemory(buffer, &value, sizeof value);
      I.Information() = sizeof value;
    }
    return I.PnpComplete(this, STATUS_SUCCESS);
  }
  if (code == kIoctlPowerState) {
    ULONG state = ULONG(CurrentDevicePowerState());
    I.Information() = 0;
    if (out < sizeof state) return I.PnpComplete(this, STATUS_BUFFER_TOO_SMALL);
    RtlCopyMemory(buffer, &state, sizeof state);
    I.Information() = sizeof state;
    return I.PnpComplete(this, STATUS_SUCCESS);
  }
  if (code == kIoctlPend) {
    // Marked before the pointer is published: from the store on, release_pended() may complete the
    // request on another thread, so it is not touched again here.
    I.MarkPending();
    __atomic_store_n(&m_Pended, PIRP(I), __ATOMIC_RELEASE);
    return STATUS_PENDING;
  }
  I.Information() = 0;
  return I.PnpComplete(this, STATUS_INVALID_DEVICE_REQUEST);
}

bool TestDevice::release_pended(NTSTATUS status) {
  // The exchange takes the request and clears the slot in one step, so two callers cannot complete
  // the same one; the second gets NULL and returns false.
  PIRP irp = __atomic_exchange_n(&m_Pended, PIRP(NULL), __ATOMIC_ACQ_REL);
  if (!irp) return false;
  KIrp I(irp);
  I.Information() = 0;
  I.PnpComplete(this, status);
  return true;
}

NTSTATUS TestDevice::OnStartDevice(KIrp) {
  note("start");
  if (g_script.on_start) g_script.on_start();
  if (!g_script.activate_at_start) return STATUS_SUCCESS;
  m_LastActivation = m_Lower.ActivateConfiguration(g_script.configuration_value);
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_last_start_activation = m_LastActivation;
  }
  // A pipe that could not be opened still counts as a successful start; other activation failures
  // become STATUS_UNSUCCESSFUL, with the exact code kept for last_start_activation().
  return m_LastActivation == AC_SUCCESS || m_LastActivation == AC_FAILED_TO_OPEN_PIPE_OBJECT ? STATUS_SUCCESS
                                                                                             : STATUS_UNSUCCESSFUL;
}

NTSTATUS TestDevice::OnStopDevice(KIrp) {
  note("stop");
  m_Lower.DeActivateConfiguration();
  return STATUS_SUCCESS;
}

NTSTATUS TestDevice::OnRemoveDevice(KIrp) {
  note("remove");
  m_Lower.ReleaseResources();
  return STATUS_SUCCESS;
}

}  // namespace cltest
