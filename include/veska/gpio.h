// GPIO lines for their consumers: descriptors looked up by function name or
// taken by global number (0-511), requested with a label, driven and read
// raw or logically (active-low inverts), and the legacy number interface
// board code uses. Controllers register a `gpiochip` (veska/gpio_driver.h).
#pragma once
#include <veska/err.h>
#include <veska/types.h>

// Declares two ways to reach a GPIO line, by descriptor and by global number, along with the flag
// words each takes. The inline number calls hold no state: each turns its number into a descriptor
// with gpio_to_desc and passes it to the matching gpiod call. They use the raw value calls, so
// active-low inversion applies only to callers of the logical descriptor calls. A line is
// requested or looked up first, then given a direction, used, and handed back through the release
// call of the same family.
struct device;
struct fwnode_handle;
struct device_node;
struct gpio_desc;
struct gpiochip;

constexpr int ARCH_NR_GPIOS = 512;

// Flags of gpio_request_one and the request arrays.
constexpr unsigned long GPIOF_DIR_IN = 1;
constexpr unsigned long GPIOF_INIT_HIGH = 2;
constexpr unsigned long GPIOF_ACTIVE_LOW = 4;
constexpr unsigned long GPIOF_OPEN_DRAIN = 8;
constexpr unsigned long GPIOF_OPEN_SOURCE = 16;
constexpr unsigned long GPIOF_EXPORT = 32;
constexpr unsigned long GPIOF_EXPORT_CHANGEABLE = 64;
// Output is the absence of GPIOF_DIR_IN, so it cannot be found by masking with this zero. Test
// GPIOF_DIR_IN instead.
constexpr unsigned long GPIOF_DIR_OUT = 0;
// This is zero as well, so a flags word of 0 asks for an output that starts low. There is no
// neutral value that leaves the direction alone, unlike GPIOD_ASIS.
constexpr unsigned long GPIOF_OUT_INIT_LOW = GPIOF_DIR_OUT;
// Works out to 2, the initial-level bit alone.
constexpr unsigned long GPIOF_OUT_INIT_HIGH = GPIOF_DIR_OUT | GPIOF_INIT_HIGH;
constexpr unsigned long GPIOF_IN = GPIOF_DIR_IN;

// One row of the tables given to gpio_request_array and gpio_free_array. The flags are the GPIOF_
// bits, not the GPIO_ lookup bits.
struct gpio {
  unsigned gpio_;
  unsigned long flags;
  const char *label;
};

// Direction requests of the consumer lookups.
enum gpiod_flags : int {
  // The values are built from the three GPIOD_FLAGS_BIT masks below: input is 1, output low is 1 +
  // 2 = 3 and output high is 1 + 2 + 4 = 7. Zero has the direction-set bit clear, so it requests
  // no direction.
  GPIOD_ASIS = 0,
  GPIOD_IN = 1,
  GPIOD_OUT_LOW = 3,
  GPIOD_OUT_HIGH = 7,
};
constexpr int GPIOD_FLAGS_BIT_DIR_SET = 1;
constexpr int GPIOD_FLAGS_BIT_DIR_OUT = 2;
// Carries a level only alongside the output bit; among the enum values it appears only in
// GPIOD_OUT_HIGH.
constexpr int GPIOD_FLAGS_BIT_DIR_VAL = 4;

// Lookup flags applied to a descriptor.
constexpr unsigned long GPIO_ACTIVE_LOW = 1;
// These bits are numbered differently from the GPIOF_ set, so the two words cannot be exchanged.
// Active low is 1 here but 4 there, where 1 means input.
constexpr unsigned long GPIO_OPEN_DRAIN = 2;
constexpr unsigned long GPIO_OPEN_SOURCE = 4;

// The pointers follow the count in the same allocation, so its size must include them. With 8-byte
// pointers, three lines need 8 + 3 * 8 = 32 bytes, and sizeof alone covers none of the pointers.
struct gpio_descs {
  unsigned int ndescs;
  gpio_desc *desc[];
};

gpio_desc *gpio_to_desc(unsigned gpio);
int desc_to_gpio(const gpio_desc *desc);
gpiochip *gpiod_to_chip(const gpio_desc *desc);
int gpiod_is_active_low(const gpio_desc *desc);
int gpiod_cansleep(const gpio_desc *desc);
int gpiod_to_irq(const gpio_desc *desc);

[[nodiscard]] int gpiod_request(gpio_desc *desc, const char *label);
void gpiod_put(gpio_desc *desc);
void gpiod_free(gpio_desc *desc);

int gpiod_get_direction(gpio_desc *desc);
int gpiod_direction_input(gpio_desc *desc);
int gpiod_direction_output_raw(gpio_desc *desc, int value);
int gpiod_direction_output(gpio_desc *desc, int value);
int gpiod_set_debounce(gpio_desc *desc, unsigned debounce);

int gpiod_get_raw_value(const gpio_desc *desc);
int gpiod_get_value(const gpio_desc *desc);
void gpiod_set_raw_value(gpio_desc *desc, int value);
void gpiod_set_value(gpio_desc *desc, int value);
// The _cansleep calls are for code that may sleep, which a line needs when its controller sits
// behind a slow bus. The plain calls are the ones for atomic context.
int gpiod_get_raw_value_cansleep(const gpio_desc *desc);
int gpiod_get_value_cansleep(const gpio_desc *desc);
void gpiod_set_raw_value_cansleep(gpio_desc *desc, int value);
void gpiod_set_value_cansleep(gpio_desc *desc, int value);
void gpiod_set_raw_array_value(unsigned int array_size, gpio_desc **desc_array, int *value_array);
void gpiod_set_array_value(unsigned int array_size, gpio_desc **desc_array, int *value_array);
void gpiod_set_raw_array_value_cansleep(unsigned int array_size, gpio_desc **desc_array, int *value_array);
void gpiod_set_array_value_cansleep(unsigned int array_size, gpio_desc **desc_array, int *value_array);

// Legacy numbers.
[[nodiscard]] int gpio_request(unsigned gpio, const char *label);
[[nodiscard]] int gpio_request_one(unsigned gpio, unsigned long flags, const char *label);
[[nodiscard]] int gpio_request_array(const gpio *array, size_t num);
void gpio_free(unsigned gpio);
void gpio_free_array(const gpio *array, size_t num);
// The argument is signed so that a negative error code from a lookup is rejected: -2 fails the
// first test, 511 passes and 512 fails the second. It checks the range only, not whether a
// controller provides the line.
static inline bool gpio_is_valid(int number) { return number >= 0 && number < ARCH_NR_GPIOS; }
// Gives the level on the wire. For an active-low line held at 0 this returns 0, while
// gpiod_get_value reports it as active.
static inline int gpio_get_value(unsigned gpio) { return gpiod_get_raw_value(gpio_to_desc(gpio)); }
static inline void gpio_set_value(unsigned gpio, int value) { gpiod_set_raw_value(gpio_to_desc(gpio), value); }
static inline int gpio_direction_input(unsigned gpio) { return gpiod_direction_input(gpio_to_desc(gpio)); }
static inline int gpio_direction_output(unsigned gpio, int value) {
  // The starting value is also a wire level, so code moving to gpiod_direction_output must pass
  // the logical value instead.
  return gpiod_direction_output_raw(gpio_to_desc(gpio), value);
}
static inline int gpio_to_irq(unsigned gpio) { return gpiod_to_irq(gpio_to_desc(gpio)); }

// Consumer lookups by function name (from the device tree).
gpio_desc *gpiod_get_index(device *dev, const char *con_id, unsigned int idx, gpiod_flags flags);
gpio_desc *gpiod_get(device *dev, const char *con_id, gpiod_flags flags);
gpio_desc *gpiod_get_index_optional(device *dev, const char *con_id, unsigned int index, gpiod_flags flags);
gpio_desc *gpiod_get_optional(device *dev, const char *con_id, gpiod_flags flags);
int gpiod_count(device *dev, const char *con_id);
gpio_descs *gpiod_get_array(device *dev, const char *con_id, gpiod_flags flags);
gpio_descs *gpiod_get_array_optional(device *dev, const char *con_id, gpiod_flags flags);
void gpiod_put_array(gpio_descs *descs);
gpio_desc *fwnode_get_named_gpiod(fwnode_handle *fwnode, const char *propname);
// Returns a number rather than a descriptor, with the lookup flags delivered through the pointer.
// Callers of the legacy interface must apply active-low themselves, because the number calls read
// and write raw levels.
int of_get_named_gpio_flags(device_node *np, const char *list_name, int index, unsigned long *flags);

// Managed forms.
gpio_desc *devm_gpiod_get_index(device *dev, const char *con_id, unsigned int idx, gpiod_flags flags);
gpio_desc *devm_gpiod_get(device *dev, const char *con_id, gpiod_flags flags);
gpio_desc *devm_gpiod_get_index_optional(device *dev, const char *con_id, unsigned int index,
                                         gpiod_flags flags);
gpio_desc *devm_gpiod_get_optional(device *dev, const char *con_id, gpiod_flags flags);
gpio_desc *devm_get_gpiod_from_child(device *dev, const char *con_id, fwnode_handle *child);
gpio_descs *devm_gpiod_get_array(device *dev, const char *con_id, gpiod_flags flags);
gpio_descs *devm_gpiod_get_array_optional(device *dev, const char *con_id, gpiod_flags flags);
// Managed lines are released when the device is unbound. Use this call to give one back sooner,
// since gpiod_put knows nothing of the device that holds the managed record.
void devm_gpiod_put(device *dev, gpio_desc *desc);
void devm_gpiod_put_array(device *dev, gpio_descs *descs);
[[nodiscard]] int devm_gpio_request(device *dev, unsigned gpio, const char *label);
[[nodiscard]] int devm_gpio_request_one(device *dev, unsigned gpio, unsigned long flags, const char *label);
void devm_gpio_free(device *dev, unsigned int gpio);

// The sysfs view.
[[nodiscard]] int gpiod_export(gpio_desc *desc, bool direction_may_change);
void gpiod_unexport(gpio_desc *desc);
[[nodiscard]] int gpiod_export_link(device *dev, const char *name, gpio_desc *desc);
