// The byte buffer that carries a stored resource's payload.
#pragma once

#include <cstdint>

// Abstract payload buffer; CObjectValue is the one implementation.
class ObjectValue {
 public:
  virtual ~ObjectValue() {}
  virtual unsigned char* getValueBuf(uint32_t offset, uint32_t length) = 0;
  virtual bool setLength(uint32_t length, bool zero) = 0;
  virtual void setDataAndBuf(unsigned char* data, uint32_t length) = 0;
  virtual uint32_t getLength() const = 0;
  virtual unsigned char* detach(uint32_t& length) = 0;
};

// Owns `data_` (allocated with mallocEx, freed with free_ex). While data_ is
// not null, length_ <= capacity_. Not copyable: two owners would free twice.
class CObjectValue : public ObjectValue {
 public:
  CObjectValue();
  // Adopts `data`, which must come from mallocEx.
  CObjectValue(unsigned char* data, uint32_t length);
  ~CObjectValue() override;
  CObjectValue(const CObjectValue&) = delete;
  CObjectValue& operator=(const CObjectValue&) = delete;
  CObjectValue(CObjectValue&& other) noexcept;
  CObjectValue& operator=(CObjectValue&& other) noexcept;

  // data + offset when [offset, offset + length) lies within the length; else null.
  unsigned char* getValueBuf(uint32_t offset, uint32_t length) override;
  // Resizes to `length`; `zero` clears the kept bytes too. Returns false (and
  // changes nothing) when a larger buffer cannot be allocated.
  bool setLength(uint32_t length, bool zero) override;
  // Frees the current bytes and adopts `data` (from mallocEx); adopting the
  // buffer already held only updates the sizes.
  void setDataAndBuf(unsigned char* data, uint32_t length) override;
  uint32_t getLength() const override;
  // Hands the bytes to the caller (who frees them with free_ex) and leaves the value empty.
  unsigned char* detach(uint32_t& length) override;

  uint32_t getCapacity() const { return capacity_; }

 private:
  void release();

  uint32_t capacity_;
  uint32_t length_;
  unsigned char* data_;
};
