# The repository is its own Homebrew tap. Homebrew loads the formulae of a
# tap that is not its own only once it is trusted, so trust it first:
#   brew trust ovra/loopwire
#   brew tap ovra/loopwire https://github.com/ovra/loopwire
#   brew install --HEAD loopwire
# Until the first release is tagged only --HEAD works: the url below names a
# tag that does not exist yet.
# At each release, the release workflow's log gives the url and sha256 of the
# tag's source archive for the lines below.
class Loopwire < Formula
  desc "Route a Mac's audio through BlackHole with an aggregate output device"
  homepage "https://github.com/ovra/loopwire"
  url "https://github.com/ovra/loopwire/archive/refs/tags/v1.0.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  license "MIT"
  head "https://github.com/ovra/loopwire.git", branch: "main"

  depends_on "cmake" => :build
  depends_on "pkg-config" => :build
  depends_on "speexdsp" => :build
  depends_on :macos

  def install
    # The release build: the tool and its manual page, no tests.
    system "cmake", "-S", ".", "-B", "build", "-DLOOPWIRE_BUILD_TESTS=OFF", "-DLOOPWIRE_STATIC_SPEEXDSP=ON", *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  test do
    require "json"
    # check only reads the audio system, and answers with one JSON line.
    output = shell_output("#{bin}/loopwire check")
    assert_equal 1, output.lines.count
    assert JSON.parse(output).key?("installed")
  end
end
