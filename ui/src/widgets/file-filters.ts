/** The file chooser's filter for metainfo files, when one is opened or saved. */
export const torrentFileFilter = { name: "BitTorrent metainfo", extensions: ["torrent"] };
