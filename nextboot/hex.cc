// Placeholder until this unit lands.
namespace nextboot {}
