// The in-memory registry behind sim::Registry, and the kernel handles to its keys that the
// Zw* calls of drivers open (registry.cpp).
#pragma once

#include <wdm.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/machine.h"

namespace sim {
namespace machine_internal {

struct RegValue {
  std::wstring name;
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;
};

struct RegKey {
  std::wstring name;                        // full path as first created
  std::map<std::wstring, RegValue> values;  // lower-case name
};

class RegistryImpl : public Registry {
 public:
  void create_key(const std::wstring& key) override;
  void delete_key(const std::wstring& key) override;
  bool key_exists(const std::wstring& key) const override;
  void set_value(const std::wstring& key, const std::wstring& name, ULONG type,
                 const std::vector<uint8_t>& data) override;
  bool get_value(const std::wstring& key, const std::wstring& name, ULONG* type,
                 std::vector<uint8_t>* data) const override;

  // Kernel handles
  NTSTATUS open(const std::wstring& path, bool create, HANDLE* handle, ULONG* disposition);
  bool path_of(HANDLE h, std::wstring* path) const;
  bool close(HANDLE h);
  std::vector<std::wstring> open_keys() const;

 private:
  static std::wstring trim(std::wstring p);
  RegKey& create_locked(const std::wstring& key);

  mutable std::mutex mu_;
  std::map<std::wstring, RegKey> keys_;
  std::map<HANDLE, std::wstring> handles_;
  uint32_t next_handle_ = 0;
};

}  // namespace machine_internal
}  // namespace sim
