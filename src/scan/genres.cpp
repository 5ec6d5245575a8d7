// The ID3v1 genre list (0..79) with the Winamp extensions (80..191), in the
// spelling of the widely published table. Tag readers disagree on a few
// spellings ("Classic rock" or "Classic Rock", the apostrophes of 78); the
// library keeps this one so that a genre never changes with the reader.
#include <iterator>

#include "src/scan/tag_values.hpp"

namespace kavro::scan {
namespace {

// The position of a string is its genre number, so the order is part of the data: an entry
// inserted or removed moves the number of every genre after it. The row comments give the number
// of the first name below them. Under "10" the list starts with "New Age", and the eighth name of
// that group, "Rock", is therefore number 17.
constexpr std::string_view kGenres[] = {
    // 0
    "Blues", "Classic rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz",
    "Metal",
    // 10
    "New Age", "Oldies", "Other", "Pop", "Rhythm and Blues", "Rap", "Reggae", "Rock", "Techno",
    "Industrial",
    // 20
    "Alternative", "Ska", "Death metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient",
    "Trip-Hop", "Vocal", "Jazz & Funk",
    // 30
    "Fusion", "Trance", "Classical", "Instrumental", "Acid", "House", "Game", "Sound clip",
    "Gospel", "Noise",
    // 40
    "Alternative Rock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop",
    "Instrumental Rock", "Ethnic", "Gothic",
    // 50
    "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream",
    "Southern Rock", "Comedy", "Cult", "Gangsta",
    // 60
    "Top 40", "Christian Rap", "Pop/Funk", "Jungle music", "Native US", "Cabaret", "New Wave",
    "Psychedelic", "Rave", "Showtunes",
    // 70
    "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical",
    "Rock \u2019n\u2019 Roll", "Hard Rock",
    // 80
    "Folk", "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebop", "Latin", "Revival",
    "Celtic", "Bluegrass",
    // 90
    "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock", "Symphonic Rock",
    "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic",
    // 100
    "Humour", "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony", "Booty Bass",
    "Primus", "Porn Groove",
    // 110
    "Satire", "Slow Jam", "Club", "Tango", "Samba", "Folklore", "Ballad", "Power Ballad",
    "Rhythmic Soul", "Freestyle",
    // 120
    "Duet", "Punk Rock", "Drum Solo", "A cappella", "Euro-House", "Dance Hall", "Goa music",
    "Drum & Bass", "Club-House", "Hardcore Techno",
    // 130
    "Terror", "Indie", "BritPop", "Negerpunk", "Polsk Punk", "Beat", "Christian Gangsta Rap",
    "Heavy Metal", "Black Metal", "Crossover",
    // 140
    "Contemporary Christian", "Christian Rock", "Merengue", "Salsa", "Thrash Metal", "Anime",
    "Jpop", "Synthpop", "Christmas", "Art Rock",
    // 150
    "Baroque", "Bhangra", "Big beat", "Breakbeat", "Chillout", "Downtempo", "Dub", "EBM",
    "Eclectic", "Electro",
    // 160
    "Electroclash", "Emo", "Experimental", "Garage", "Global", "IDM", "Illbient", "Industro-Goth",
    "Jam Band", "Krautrock",
    // 170
    "Leftfield", "Lounge", "Math Rock", "New Romantic", "Nu-Breakz", "Post-Punk", "Post-Rock",
    "Psytrance", "Shoegaze", "Space Rock",
    // 180
    "Trop Rock", "World Music", "Neoclassical", "Audiobook", "Audio theatre",
    "Neue Deutsche Welle", "Podcast", "Indie Rock", "G-Funk", "Dubstep",
    // 190
    "Garage Rock", "Psybient",
};
// genre_name() checks its argument against kGenreCount and then indexes this table, so the two
// must agree. A table shorter than the constant would let a number pass the check and read beyond
// the last entry. The assertion compares sizes alone; two names swapped by mistake still compile.
static_assert(std::size(kGenres) == kGenreCount);

}  // namespace

// The view points at a string literal and stays valid for the whole run. A number past the end
// gives an empty view instead of an error: 191 gives "Psybient", 192 gives nothing. Because the
// parameter is unsigned, a negative value converted to it becomes huge and ends in the same
// branch.
std::string_view genre_name(std::size_t number) {
  return number < kGenreCount ? kGenres[number] : std::string_view();
}

}  // namespace kavro::scan
