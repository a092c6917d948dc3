// The folder part of a file path, for Unix and Windows separators alike. A path whose only
// separator is its first character (or that has none) is returned unchanged.
export function parentFolder(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut > 0 ? path.slice(0, cut) : path;
}

export const isBlank = (text) => text == null || text.trim() === '';

// A file name without its last extension; a name whose only dot is its first character is
// its own stem (".hidden" stays as it is).
export function fileStem(fileName) {
  const dot = fileName.lastIndexOf('.');
  return dot > 0 ? fileName.slice(0, dot) : fileName;
}

// How each photo editor's filter takes a list of names: Lightroom Classic's filename filter
// reads commas, Capture One's search spaces, a file manager's search "OR".
export const NAME_SEPARATORS = { comma: ',', space: ' ', or: ' OR ' };

// The stems of the picks, each once and in the picks' order, joined for one filter. A
// stem matches the JPEG that was picked as well as the RAW file and sidecars beside it.
export function joinNames(fileNames, format) {
  const stems = [...new Set(fileNames.map(fileStem))];
  return stems.join(NAME_SEPARATORS[format]);
}
