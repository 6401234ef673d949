// Cartridge models live in this folder.
namespace vkm::sim {}
