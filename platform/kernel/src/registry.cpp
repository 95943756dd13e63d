// The registry: the in-memory hive behind sim::Registry, and the Zw* key calls of drivers over
// it (open, create, query and set a value, close).
#include "machine_impl.h"

namespace sim {
namespace machine_internal {

void RegistryImpl::create_key(const std::wstring& key) {
  std::lock_guard<std::mutex> l(mu_);
  create_locked(key);
}

void RegistryImpl::delete_key(const std::wstring& key) {
  std::lock_guard<std::mutex> l(mu_);
  std::wstring k = core::to_lower(key);
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (it->first == k || it->first.compare(0, k.size() + 1, k + L"\\") == 0)
      it = keys_.erase(it);
    else
      ++it;
  }
}

bool RegistryImpl::key_exists(const std::wstring& key) const {
  std::lock_guard<std::mutex> l(mu_);
  return keys_.count(core::to_lower(key)) != 0;
}

void RegistryImpl::set_value(const std::wstring& key, const std::wstring& name, ULONG type,
                             const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> l(mu_);
  RegKey& k = create_locked(key);
  RegValue& v = k.values[core::to_lower(name)];
  v.name = name;
  v.type = type;
  v.data = data;
}

bool RegistryImpl::get_value(const std::wstring& key, const std::wstring& name, ULONG* type,
                             std::vector<uint8_t>* data) const {
  std::lock_guard<std::mutex> l(mu_);
  auto k = keys_.find(core::to_lower(key));
  if (k == keys_.end()) return false;
  auto v = k->second.values.find(core::to_lower(name));
  if (v == k->second.values.end()) return false;
  if (type) *type = v->second.type;
  if (data) *data = v->second.data;
  return true;
}

NTSTATUS RegistryImpl::open(const std::wstring& path, bool create, HANDLE* handle, ULONG* disposition) {
  std::lock_guard<std::mutex> l(mu_);
  std::wstring k = core::to_lower(trim(path));
  bool exists = keys_.count(k) != 0;
  if (!exists && !create) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (!exists) create_locked(trim(path));
  if (disposition) *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  HANDLE h = reinterpret_cast<HANDLE>(ULONG_PTR(0x80000000u + 4 * (++next_handle_)));
  handles_[h] = k;
  *handle = h;
  return STATUS_SUCCESS;
}

bool RegistryImpl::path_of(HANDLE h, std::wstring* path) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = handles_.find(h);
  if (it == handles_.end()) return false;
  *path = it->second;
  return true;
}

bool RegistryImpl::close(HANDLE h) {
  std::lock_guard<std::mutex> l(mu_);
  return handles_.erase(h) != 0;
}

std::vector<std::wstring> RegistryImpl::open_keys() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::wstring> out;
  for (auto& [h, p] : handles_) out.push_back(p);
  return out;
}

std::wstring RegistryImpl::trim(std::wstring p) {
  while (!p.empty() && p.back() == L'\\') p.pop_back();
  return p;
}

RegKey& RegistryImpl::create_locked(const std::wstring& key) {
  std::wstring path = trim(key);
  // Parents exist whenever a child does, as in a real hive.
  for (size_t pos = path.find(L'\\', 1); pos != std::wstring::npos; pos = path.find(L'\\', pos + 1)) {
    std::wstring parent = path.substr(0, pos);
    RegKey& pk = keys_[core::to_lower(parent)];
    if (pk.name.empty()) pk.name = parent;
  }
  RegKey& k = keys_[core::to_lower(path)];
  if (k.name.empty()) k.name = path;
  return k;
}

}  // namespace machine_internal

Registry& Machine::registry() { return impl_->registry; }

void Registry::set_dword(const std::wstring& key, const std::wstring& name, uint32_t value) {
  std::vector<uint8_t> d(4);
  memcpy(d.data(), &value, 4);
  set_value(key, name, REG_DWORD, d);
}

void Registry::set_string(const std::wstring& key, const std::wstring& name, const std::wstring& value) {
  std::vector<uint8_t> d((value.size() + 1) * sizeof(WCHAR));
  memcpy(d.data(), value.c_str(), d.size());
  set_value(key, name, REG_SZ, d);
}

}  // namespace sim

using sim::current_impl;

static std::wstring key_path(POBJECT_ATTRIBUTES oa, sim::Machine::Impl* m, NTSTATUS* status) {
  *status = STATUS_SUCCESS;
  std::wstring path;
  if (oa->RootDirectory) {
    if (!m->registry.path_of(oa->RootDirectory, &path)) {
      *status = STATUS_INVALID_HANDLE;
      return path;
    }
    path += L"\\";
  }
  if (oa->ObjectName && oa->ObjectName->Buffer)
    path += std::wstring(oa->ObjectName->Buffer, oa->ObjectName->Length / sizeof(WCHAR));
  return path;
}

extern "C" NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  (void)DesiredAccess;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) sim::core::fault("ZwOpenKey at IRQL %d", KeGetCurrentIrql());
  sim::Machine::Impl* m = current_impl();
  if (!m) return STATUS_OBJECT_NAME_NOT_FOUND;
  NTSTATUS s;
  std::wstring path = key_path(ObjectAttributes, m, &s);
  if (!NT_SUCCESS(s)) return s;
  return m->registry.open(path, false, KeyHandle, nullptr);
}

extern "C" NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
  (void)DesiredAccess;
  (void)TitleIndex;
  (void)Class;
  (void)CreateOptions;
  sim::Machine::Impl* m = current_impl();
  if (!m) return STATUS_OBJECT_NAME_NOT_FOUND;
  NTSTATUS s;
  std::wstring path = key_path(ObjectAttributes, m, &s);
  if (!NT_SUCCESS(s)) return s;
  return m->registry.open(path, true, KeyHandle, Disposition);
}

extern "C" NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                    KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                                    ULONG Length, PULONG ResultLength) {
  sim::Machine::Impl* m = current_impl();
  if (!m) return STATUS_INVALID_HANDLE;
  std::wstring path;
  if (!m->registry.path_of(KeyHandle, &path)) return STATUS_INVALID_HANDLE;
  std::wstring name = ValueName && ValueName->Buffer
                          ? std::wstring(ValueName->Buffer, ValueName->Length / sizeof(WCHAR))
                          : std::wstring();
  ULONG type;
  std::vector<uint8_t> data;
  if (!m->registry.get_value(path, name, &type, &data)) return STATUS_OBJECT_NAME_NOT_FOUND;
  ULONG name_bytes = ULONG(name.size() * sizeof(WCHAR));
  ULONG fixed, need;
  switch (KeyValueInformationClass) {
  case KeyValuePartialInformation:
    fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    need = fixed + ULONG(data.size());
    break;
  case KeyValueBasicInformation:
    fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
    need = fixed + name_bytes;
    break;
  case KeyValueFullInformation:
    fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
    need = fixed + name_bytes + ULONG(data.size());
    break;
  default:
    return STATUS_INVALID_PARAMETER;
  }
  if (ResultLength) *ResultLength = need;
  if (Length < fixed) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<PUCHAR>(KeyValueInformation);
  memset(out, 0, fixed);
  NTSTATUS s = Length < need ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
  switch (KeyValueInformationClass) {
  case KeyValuePartialInformation: {
    auto* p = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(out);
    p->Type = type;
    p->DataLength = ULONG(data.size());
    if (s == STATUS_SUCCESS && !data.empty()) memcpy(out + fixed, data.data(), data.size());
    break;
  }
  case KeyValueBasicInformation: {
    auto* p = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(out);
    p->Type = type;
    p->NameLength = name_bytes;
    if (s == STATUS_SUCCESS) memcpy(out + fixed, name.data(), name_bytes);
    break;
  }
  default: {
    auto* p = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(out);
    p->Type = type;
    p->NameLength = name_bytes;
    p->DataLength = ULONG(data.size());
    p->DataOffset = fixed + name_bytes;
    if (s == STATUS_SUCCESS) {
      memcpy(out + fixed, name.data(), name_bytes);
      if (!data.empty()) memcpy(out + fixed + name_bytes, data.data(), data.size());
    }
    break;
  }
  }
  return s;
}

extern "C" NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                                  ULONG DataSize) {
  (void)TitleIndex;
  sim::Machine::Impl* m = current_impl();
  if (!m) return STATUS_INVALID_HANDLE;
  std::wstring path;
  if (!m->registry.path_of(KeyHandle, &path)) return STATUS_INVALID_HANDLE;
  std::wstring name = ValueName && ValueName->Buffer
                          ? std::wstring(ValueName->Buffer, ValueName->Length / sizeof(WCHAR))
                          : std::wstring();
  const uint8_t* d = static_cast<const uint8_t*>(Data);
  m->registry.set_value(path, name, Type, std::vector<uint8_t>(d, d + DataSize));
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS ZwClose(HANDLE Handle) {
  sim::Machine::Impl* m = current_impl();
  if (!m || !m->registry.close(Handle)) return STATUS_INVALID_HANDLE;
  return STATUS_SUCCESS;
}
