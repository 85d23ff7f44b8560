// The fixed facts of the Gateway pack that the placeholder reproduces.
export const PACK_ID = 'gateway-v0.21.772';
export const SEED = 0x20260821;
export const IMAGE_WIDTH = 7800;
export const IMAGE_HEIGHT = 7817;
export const IMAGE_NAME = 'basemap.webp';
export const WEBP_QUALITY = 75;
export const WEBP_METHOD = 4;

/** The game area that the image covers, in simple units (1 = 1000 game centimetres). */
export const SIMPLE_CODE_BOUNDS = { minX: -607, maxX: 509, minY: -505, maxY: 607 };
export const CENTIMETRES_PER_SIMPLE_UNIT = 1000;

/**
 * The dashboard's start view: in its default 1120 x 760 window the map fits
 * the whole basemap at zoom -4, one screen pixel for 16 basemap pixels. The
 * labels of the place-name and landmark layers are laid out so that none
 * overlaps another there.
 */
export const DASHBOARD_START_SCALE = 1 / 16;

/** Every category key of the layers file, in file order. */
export const CATEGORY_KEYS = [
  'sanctuaries', 'salt_licks', 'migrations', 'patrol_zones', 'landmarks_surface', 'landmarks_underwater',
  'mountains', 'mud_pools', 'tp_points', 'drinking_water_river_pond', 'drinking_water_waterfall',
  'caves_surface', 'caves_underwater', 'cave_exits_up', 'cave_exits_down', 'air_currents', 'updrafts',
  'roads', 'trails', 'ditches', 'hoists', 'areas', 'food_boar', 'food_chicken', 'food_deer', 'food_goat',
  'food_rabbit', 'food_taco', 'food_fish', 'food_crab', 'food_frog', 'food_turtle', 'food_ash',
  'food_banana', 'food_coconut', 'food_jackfruit', 'food_mango', 'food_melon', 'food_orange',
  'food_redcurrant', 'food_papaya', 'food_pumpkin', 'food_brazilnuts', 'food_cashew', 'food_potato',
  'food_radish', 'food_fireweed', 'food_marigold', 'food_potatovine', 'food_sumac', 'food_sunchoke',
  'food_trillium', 'food_azureapol', 'food_crimapol', 'food_violetapol', 'food_agave', 'food_fiddlehead',
  'food_dulse', 'food_chanterelle', 'food_russula', 'food_gastro', 'landmarks', 'water', 'caves',
  'food_terrestrial_prey', 'food_aquatic', 'food_fruits', 'food_nuts', 'food_vegetables', 'food_flowers',
  'food_other_plants', 'food_mushrooms', 'food_earthworks', 'foods_all', 'wallows',
];

/** The aggregate categories, each the concatenation of its parts in this order. */
export const AGGREGATES = {
  landmarks: ['landmarks_surface', 'landmarks_underwater', 'mountains'],
  water: ['drinking_water_river_pond', 'drinking_water_waterfall'],
  caves: ['caves_surface', 'caves_underwater'],
};

/** Entries per category; every category not named here is empty. */
export const ENTRY_COUNTS = {
  sanctuaries: 7, salt_licks: 24, migrations: 12, patrol_zones: 19, landmarks_surface: 47, mountains: 1,
  drinking_water_river_pond: 25, drinking_water_waterfall: 2, caves_surface: 10, caves_underwater: 2,
  cave_exits_up: 3, cave_exits_down: 4, air_currents: 32, updrafts: 21, roads: 44, trails: 19, areas: 24,
  landmarks: 48, water: 27, caves: 12,
};

export const FOOD_GROUP_KEYS = [
  'food_terrestrial_prey', 'food_aquatic', 'food_fruits', 'food_nuts', 'food_vegetables', 'food_flowers',
  'food_other_plants', 'food_mushrooms', 'food_earthworks', 'foods_all',
];
