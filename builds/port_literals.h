#ifndef KESTROVA_BUILDS_PORT_LITERALS_H_
#define KESTROVA_BUILDS_PORT_LITERALS_H_

// The three texts that differ between the deliverables, all formed from the
// deliverable's port digit. Windows-1252 bytes.
namespace kestrova::builds {

extern const char kPortNameLiteral[];  // "comN:"
extern const char kTitleText[];        // answered by titre
extern const char kDescriptionText[];  // answered by detail

}  // namespace kestrova::builds

#endif  // KESTROVA_BUILDS_PORT_LITERALS_H_
