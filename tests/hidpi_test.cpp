// The window on a screen of two device pixels to a layout pixel, as a desktop
// set to 200 % has: the preview is decoded for the device's pixels and shown
// one to one, as sharp as at 100 %, while the layout and the caption stay.
#include <QImage>
#include <QPixmap>

#include "WindowFixture.h"

namespace {

constexpr qreal kScale = 2;

// Light and dark pixels in turn across and down: the finest pattern a picture
// can hold, and the first to go when a pixel is drawn twice as big.
std::string CheckerboardJpeg(int width, int height) {
  Encoding e;
  e.width = width;
  e.height = height;
  e.input = JCS_GRAYSCALE;
  e.stored = JCS_GRAYSCALE;
  e.quality = 100;
  return EncodeJpeg(e, [](int x, int y, JSAMPLE* gray) { *gray = (x + y) % 2 ? 255 : 0; });
}

bool IsLight(QRgb pixel) { return qGray(pixel) > 127; }

// Pixels of `image` that are not where the checkerboard puts them.
int MisplacedPixels(const QImage& image) {
  int misplaced = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (IsLight(image.pixel(x, y)) != ((x + y) % 2 == 1)) ++misplaced;
    }
  }
  return misplaced;
}

class HiDpiWindowTest : public WindowTest {
 protected:
  // The scale has to be in place before the application starts.
  static void SetUpTestSuite() {
    qputenv("QT_SCALE_FACTOR", "2");
    WindowTest::SetUpTestSuite();
  }
};

TEST_F(HiDpiWindowTest, PreviewShowsEachPicturePixelOnOneDevicePixel) {
  WriteFile(dir / "board.jpg", CheckerboardJpeg(400, 500));
  Select("board.jpg");
  auto* view = Find<TImage>("Image1");
  ASSERT_EQ(view->devicePixelRatioF(), kScale) << "the scale did not reach the window";

  EXPECT_EQ(Caption(), "board.jpg (400 x 500)");
  EXPECT_EQ(view->geometry(), QRect(2, 2, 149, 210)) << "the layout keeps its units";
  EXPECT_EQ(view->Picture().Image().size(), QSize(298, 420))
      << "only the region the view shows is decoded, at the device's pixels";
  const QImage shown = view->grab().toImage();
  ASSERT_EQ(shown.size(), QSize(298, 420));
  EXPECT_EQ(MisplacedPixels(shown), 0);
}

// A picture smaller than the view is decoded whole and still drawn one to one.
TEST_F(HiDpiWindowTest, SmallPictureKeepsItsSizeOnTheDevice) {
  WriteFile(dir / "small.jpg", CheckerboardJpeg(40, 30));
  Select("small.jpg");
  auto* view = Find<TImage>("Image1");

  EXPECT_EQ(Caption(), "small.jpg (40 x 30)");
  EXPECT_EQ(view->Picture().Image().size(), QSize(40, 30));
  const QImage shown = view->grab().toImage();
  EXPECT_EQ(MisplacedPixels(shown.copy(0, 0, 40, 30)), 0);
  EXPECT_EQ(shown.pixel(40, 0), shown.pixel(297, 419)) << "nothing is drawn past the picture";
}

// A preview decoded for a screen of another scale is decoded again once the
// window is told of its screen, and only the preview changes.
TEST_F(HiDpiWindowTest, PreviewIsDecodedAgainForTheScreensRatio) {
  WriteFile(dir / "board.jpg", CheckerboardJpeg(400, 500));
  Select("board.jpg");
  auto* view = Find<TImage>("Image1");
  TPicture atOne;
  atOne.LoadFromFile(QByteArray::fromStdString(dir / "board.jpg"), QSize(149, 210));
  view->ShowPicture(std::move(atOne), 1);
  ASSERT_TRUE(view->NeedsNewRatio());

  QEvent screenChange(QEvent::ScreenChangeInternal);
  QCoreApplication::sendEvent(view, &screenChange);
  EXPECT_TRUE(Loader()->Busy());
  Settle();

  EXPECT_FALSE(view->NeedsNewRatio());
  EXPECT_EQ(view->Picture().Image().size(), QSize(298, 420));
  EXPECT_EQ(MisplacedPixels(view->grab().toImage()), 0);
  EXPECT_EQ(Caption(), "board.jpg (400 x 500)");
  EXPECT_TRUE(dialogs.errors.isEmpty());
}

}  // namespace
